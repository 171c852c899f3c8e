// The real bridge library (the MPSSE engine over libftdi1's seam) behind a USB link
// whose every answer is fuzzed: writes that fail or vanish, reads that deliver any
// number of any bytes, fail, or deliver nothing while the clock runs on. The program's
// calls are made in the program's order, then a run of register transfers. Checks:
// every status is one the library has a text for; a successful transfer's reply ends in
// the frame's answer (FA AA); a successful read hands back exactly the data bytes just
// before it, and only after every acknowledge bit of that reply read as ACK; a
// successful write saw only ACKs; a handle whose device vanished stays failed; nothing
// reads or writes out of bounds.
//
// Input: a stream the link's operations consume in call order (see fake_link).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "ftc_status.h"
#include "ftci2c.h"
#include "ftdi_transport.h"
#include "fuzz_check.h"

namespace {

struct input {
  const uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  bool take(uint8_t* b) {
    if (pos >= size) return false;
    *b = data[pos++];
    return true;
  }
  bool done() const { return pos >= size; }
};

input in;
uint64_t clock_us = 0;
std::vector<uint8_t> reply_since_write;  // what the chip sent since the last write
bool vanished = false;

// Per operation one byte decides: below 0xF0 success; 0xF0..0xFB an I/O error;
// 0xFC..0xFF the device is gone. Once the input is used up every operation fails.
int simple_result() {
  uint8_t b = 0xF0;
  if (!in.take(&b)) return FTDI_LINK_IO_ERROR;
  if (b < 0xF0) return 0;
  if (b >= 0xFC) {
    vanished = true;
    return FTDI_LINK_GONE;
  }
  return FTDI_LINK_IO_ERROR;
}

class fake_link final : public ftdi_link {
 public:
  int reset() override { return simple_result(); }
  int purge() override {
    reply_since_write.clear();
    return simple_result();
  }
  int set_latency(uint8_t) override { return simple_result(); }
  int set_bitmode(uint8_t, uint8_t) override { return simple_result(); }
  int write(std::span<const uint8_t> bytes) override {
    // Every byte handed over is read, so a short buffer shows under AddressSanitizer.
    unsigned sum = 0;
    for (uint8_t b : bytes) sum += b;
    sink_ = sum;
    reply_since_write.clear();
    const int r = simple_result();
    if (r < 0) return r;
    return static_cast<int>(bytes.size());
  }
  // One byte: 0xFE the device is gone, 0xFF an I/O error; otherwise its low four bits
  // are the number of bytes delivered (at most what fits), which follow in the input.
  int read(std::span<uint8_t> buf) override {
    clock_us += 10'000;
    uint8_t b = 0xFF;
    if (!in.take(&b)) return FTDI_LINK_IO_ERROR;
    if (b == 0xFE) {
      vanished = true;
      return FTDI_LINK_GONE;
    }
    if (b == 0xFF) return FTDI_LINK_IO_ERROR;
    const std::size_t n = std::min<std::size_t>(b & 0x0F, buf.size());
    std::size_t got = 0;
    for (; got < n; ++got) {
      uint8_t v = 0;
      if (!in.take(&v)) break;
      buf[got] = v;
      reply_since_write.push_back(v);
    }
    return static_cast<int>(got);
  }
  uint64_t now_us() override { return clock_us; }

 private:
  volatile unsigned sink_ = 0;
};

class fake_bus final : public ftdi_bus {
 public:
  int list(std::vector<ftdi_chip>& chips) override {
    chips.push_back({"Dual RS232-HS", 0, 0x21});
    return 0;
  }
  int open(uint32_t, int, std::unique_ptr<ftdi_link>& link) override {
    link = std::make_unique<fake_link>();
    return 0;
  }
};

void check_status(const char* call, FTC_STATUS s) {
  FUZZ_CHECK(ftc_status_text(s) != nullptr, "%s returned %u, a status without a text", call,
             static_cast<unsigned>(s));
}

// The reply since the last write ends in the frame's answer, the chip's FA to the AA
// probe.
bool framed() {
  const std::size_t n = reply_since_write.size();
  return n >= 2 && reply_since_write[n - 2] == 0xFA && reply_since_write[n - 1] == 0xAA;
}

// Every acknowledge bit before the data bytes reads as ACK (bit 0 clear).
bool all_acked(std::size_t ack_bytes) {
  if (reply_since_write.size() < ack_bytes) return false;
  for (std::size_t i = 0; i < ack_bytes; ++i) {
    if ((reply_since_write[i] & 1) != 0) return false;
  }
  return true;
}

constexpr ftc_low_pins kLowIdle = {{{0, 0}, {1, 0}, {1, 0}, {1, 0}}};
constexpr ftc_high_pins kHighIdle = {
    {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}};

}  // namespace

ftdi_bus& ftdi_system_bus() {
  static fake_bus bus;
  return bus;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  in = input{data, size, 0};
  reply_since_write.clear();
  vanished = false;

  uint32_t count = 0;
  check_status("I2C_GetNumHiSpeedDevices", I2C_GetNumHiSpeedDevices(&count));
  char name[200] = "";
  char channel[8] = "";
  uint32_t location = 0;
  uint32_t type = 0;
  FTC_STATUS s = I2C_GetHiSpeedDeviceNameLocIDChannel(0, name, sizeof name, &location, channel,
                                                      sizeof channel, &type);
  check_status("I2C_GetHiSpeedDeviceNameLocIDChannel", s);
  if (s != 0) return 0;
  FTC_HANDLE h = 0;
  s = I2C_OpenHiSpeedDevice(name, location, channel, &h);
  check_status("I2C_OpenHiSpeedDevice", s);
  if (s != 0) return 0;

  uint32_t hz = 0;
  check_status("I2C_InitDevice", I2C_InitDevice(h, 74));
  check_status("I2C_SetDeviceLatencyTimer", I2C_SetDeviceLatencyTimer(h, 2));
  check_status("I2C_TurnOffDivideByFiveClockingHiSpeedDevice",
               I2C_TurnOffDivideByFiveClockingHiSpeedDevice(h));
  check_status("I2C_SetClock", I2C_SetClock(h, 299, &hz));
  check_status("I2C_SetLoopback", I2C_SetLoopback(h, 0));
  check_status("I2C_SetMode", I2C_SetMode(h, 2));
  check_status("I2C_SetHiSpeedDeviceGPIOs",
               I2C_SetHiSpeedDeviceGPIOs(h, 1, &kLowIdle, 1, &kHighIdle));

  const ftc_page_write pages = {0, 0};
  for (int op = 0; op < 32 && !in.done(); ++op) {
    uint8_t pick = 0;
    in.take(&pick);
    const auto len = static_cast<uint32_t>(1 + (pick >> 2) % 6);
    const bool was_gone = vanished;
    if ((pick & 3) == 0) {
      check_status("I2C_SetHiSpeedDeviceGPIOs",
                   I2C_SetHiSpeedDeviceGPIOs(h, 1, &kLowIdle, 1, &kHighIdle));
      continue;
    }
    if ((pick & 1) != 0) {
      const uint8_t control[2] = {0x65, pick};
      // Exactly the bytes asked for, so any write past them shows under AddressSanitizer.
      std::vector<uint8_t> buf(len, 0x5A);
      s = I2C_Read(h, control, 2, 1, 20, 2, buf.data(), len);
      check_status("I2C_Read", s);
      if (s == 0) {
        FUZZ_CHECK(!was_gone && !vanished, "a read succeeded on a vanished device");
        FUZZ_CHECK(framed(), "a read succeeded with a reply that does not end in FA AA");
        FUZZ_CHECK(reply_since_write.size() >= len + 2, "read of %u bytes with a reply of %zu", len,
                   reply_since_write.size());
        const std::size_t data_at = reply_since_write.size() - 2 - len;
        FUZZ_CHECK(all_acked(data_at), "a read succeeded despite a NACK");
        FUZZ_CHECK(std::memcmp(buf.data(), reply_since_write.data() + data_at, len) == 0,
                   "read data differ from the reply's data bytes");
      }
    } else {
      const uint8_t control[2] = {0x64, pick};
      std::vector<uint8_t> buf(len, pick);
      s = I2C_Write(h, control, 2, 1, 20, 1, 2, buf.data(), len, 1, 20, &pages);
      check_status("I2C_Write", s);
      if (s == 0) {
        FUZZ_CHECK(!was_gone && !vanished, "a write succeeded on a vanished device");
        FUZZ_CHECK(framed(), "a write succeeded with a reply that does not end in FA AA");
        FUZZ_CHECK(reply_since_write.size() > 2 && all_acked(reply_since_write.size() - 2),
                   "a write succeeded despite a NACK or without a reply");
      }
    }
  }
  s = I2C_Close(h);
  check_status("I2C_Close", s);
  FUZZ_CHECK(I2C_Close(h) == FTC_INVALID_HANDLE, "a closed handle still closes");
  return 0;
}
