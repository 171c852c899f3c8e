// The sensor driver behind bus callbacks that answer with fuzzed statuses and bytes.
// The callbacks keep the transport's contract (a read fills exactly `count` bytes, a
// write only reads its `count` bytes), so whatever goes wrong is the driver's: an
// out-of-bounds buffer shows under AddressSanitizer, and the checks below hold for any
// answer a broken or hostile sensor could give.
//
// Input: a stream the callbacks consume in call order. Per transfer, one byte picks
// the outcome (0xF0..0xFF: failure, the next byte is the status); a read then takes
// its `count` data bytes (also on failure: a broken transfer leaves junk behind). Once
// the stream is used up every transfer fails, so every run ends.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "kesto.h"
#include "kesto_conf.h"

namespace {

constexpr uint8_t kAddr = 0x32;
constexpr int8_t kExhausted = 4;
constexpr unsigned kMaxLoopOps = 64;

struct bus_state {
  const uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  unsigned transfers = 0;  // within the current driver operation
  bool failed = false;     // a transfer of the current operation failed
  int8_t fail_status = 0;  // ... with this status
  uint8_t fail_reg = 0;    // ... on this register
  bool read_failed = false;
  uint8_t last_status_byte = 0;  // the byte the last successful status read delivered
  unsigned fault_reads = 0;      // successful reads of the fault byte in the current operation
  uint8_t last_fault = 0;
  uint16_t id_bytes = 0;  // the identifier bytes delivered last
};

bus_state bus;

bool take(uint8_t* out) {
  if (bus.pos >= bus.size) return false;
  *out = bus.data[bus.pos++];
  return true;
}

// One transfer's outcome: 0 or a non-zero status.
int8_t outcome() {
  uint8_t pick = 0;
  if (!take(&pick)) return kExhausted;
  if ((pick & 0xF0) != 0xF0) return 0;
  uint8_t st = 0;
  if (!take(&st) || st == 0) return kExhausted;
  return static_cast<int8_t>(st);
}

void begin_op() {
  bus.transfers = 0;
  bus.failed = false;
  bus.fail_status = 0;
  bus.fault_reads = 0;
  bus.last_fault = 0;
}

void check_common(uint8_t addr, uint8_t reg, uint8_t count) {
  FUZZ_CHECK(!bus.failed, "transfer to 0x%02x after a failed one in the same operation", reg);
  FUZZ_CHECK(addr == kAddr, "transfer to address 0x%02x", addr);
  FUZZ_CHECK(count >= 1 && count <= 6, "transfer of %u bytes at 0x%02x", count, reg);
  ++bus.transfers;
}

void note_failure(int8_t rc, uint8_t reg, bool is_read) {
  if (rc == 0) return;
  bus.failed = true;
  bus.fail_status = rc;
  bus.fail_reg = reg;
  bus.read_failed = is_read;
}

int8_t fuzz_read(uint8_t addr, uint8_t reg, uint8_t* buf, uint8_t count) {
  check_common(addr, reg, count);
  const int8_t rc = outcome();
  for (uint8_t i = 0; i < count; ++i) {
    uint8_t b = 0xA5;
    take(&b);
    buf[i] = b;
  }
  if (rc == 0) {
    if (reg == REG_STATUS) bus.last_status_byte = buf[0];
    if (reg == REG_FAULT) {
      ++bus.fault_reads;
      bus.last_fault = buf[0];
    }
    if (reg == REG_PRODUCT_ID && count == 2)
      bus.id_bytes = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
  }
  note_failure(rc, reg, true);
  return rc;
}

volatile unsigned sink;

int8_t fuzz_write(uint8_t addr, uint8_t reg, uint8_t* buf, uint8_t count) {
  check_common(addr, reg, count);
  // Every byte handed over is read, so a short buffer shows under AddressSanitizer.
  unsigned sum = 0;
  for (uint8_t i = 0; i < count; ++i) sum += buf[i];
  sink = sum;
  if (reg == REG_CMD) {
    FUZZ_CHECK(count == 1, "command write of %u bytes", count);
    FUZZ_CHECK(buf[0] == 0x00 || buf[0] == kestoi.start_cmd || buf[0] == kesto7020.start_cmd,
               "unknown command 0x%02x", buf[0]);
  }
  const int8_t rc = outcome();
  note_failure(rc, reg, false);
  return rc;
}

void fuzz_wait(uint32_t ms) {
  FUZZ_CHECK(ms == 200 || ms == 20 || ms == 50, "wait of %u ms", static_cast<unsigned>(ms));
  FUZZ_CHECK(!bus.failed, "wait after a failed transfer");
}

// What every operation promises about its result once its transfers are known.
void check_result(const char* op, uint8_t result) {
  if (bus.failed) {
    const uint8_t want = bus.read_failed && bus.fail_reg == REG_STATUS
                             ? static_cast<uint8_t>(bus.fail_status)
                             : KESTO_E_BUS;
    FUZZ_CHECK(result == want,
               "%s returned %u after a failed transfer at 0x%02x (status %d), expected %u", op,
               result, bus.fail_reg, bus.fail_status, want);
  } else {
    FUZZ_CHECK(result <= KESTO_E_SENSOR, "%s returned %u with every transfer successful", op,
               result);
  }
  if (result == KESTO_E_NOCONF && !bus.failed) {
    FUZZ_CHECK(bus.transfers == 0, "%s reported no configuration after %u transfers", op,
               bus.transfers);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  bus = bus_state{};
  bus.data = data;
  bus.size = size;

  kesto_device dev{};
  dev.i2c_address = kAddr;
  dev.read_reg = fuzz_read;
  dev.write_reg = fuzz_write;
  dev.wait_ms = fuzz_wait;

  begin_op();
  uint8_t result = kesto_read_sensor_info(&dev);
  check_result("kesto_read_sensor_info", result);
  if (result == KESTO_E_PRODUCT || result == KESTO_OK) {
    FUZZ_CHECK(dev.product_id == bus.id_bytes, "product_id 0x%04x, bus delivered 0x%04x",
               dev.product_id, bus.id_bytes);
    FUZZ_CHECK((result == KESTO_OK) == (dev.product_id == KESTO_PRODUCT_ID),
               "result %u for product 0x%04x", result, dev.product_id);
  }

  using op_fn = uint8_t (*)(kesto_device*);
  const struct {
    const char* name;
    op_fn fn;
  } bring_up[] = {{"kesto_init_sensor", kesto_init_sensor},
                  {"kesto_init_measurement", kesto_init_measurement},
                  {"kesto_start_measurement", kesto_start_measurement}};
  for (const auto& op : bring_up) {
    if (result != KESTO_OK) break;
    begin_op();
    result = op.fn(&dev);
    check_result(op.name, result);
  }

  // The loop as the program runs it, but without giving up at the first error, so the
  // status and result reads see every kind of answer.
  for (unsigned i = 0; i < kMaxLoopOps && bus.pos < bus.size; ++i) {
    begin_op();
    uint8_t status = 0x5A;
    result = kesto_read_status(&dev, &status);
    check_result("kesto_read_status", result);
    if (result != KESTO_OK) {
      FUZZ_CHECK(status == 0x5A, "status byte changed to 0x%02x by a failed read", status);
      continue;
    }
    FUZZ_CHECK(status == bus.last_status_byte, "status 0x%02x, bus delivered 0x%02x", status,
               bus.last_status_byte);
    if ((status & STATUS_STEP_MASK) != 1) continue;

    begin_op();
    const float sentinel = -12345.0f;
    float rmox = sentinel;
    result = kesto_read_rmox(&dev, &rmox);
    check_result("kesto_read_rmox", result);
    if (result != KESTO_OK) {
      FUZZ_CHECK(std::memcmp(&rmox, &sentinel, sizeof rmox) == 0, "resistance written on result %u",
                 result);
      FUZZ_CHECK(result != KESTO_E_SENSOR || (bus.fault_reads == 1 && bus.last_fault != 0),
                 "sensor fault reported without a non-zero fault byte");
      continue;
    }
    FUZZ_CHECK(bus.fault_reads == 1 && bus.last_fault == 0,
               "result accepted after %u fault reads, last 0x%02x", bus.fault_reads,
               bus.last_fault);
    FUZZ_CHECK(std::isfinite(rmox) && rmox >= 0.0f, "resistance %g", static_cast<double>(rmox));
  }
  return 0;
}
