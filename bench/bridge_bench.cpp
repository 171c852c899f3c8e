// The real bridge's cost per register transfer, over the MPSSE emulator with the
// simulated sensor behind it: USB writes and reads per transfer (one of each is the
// least a transfer that needs a reply can take) and the time the emulator accounts for
// the transfer on the bus, beside the nominal I2C bit time of the same bytes at 100 kHz.
// The transfers are the ones the program makes, through its own transport functions.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ftci2c.h"
#include "mpsse_emulator.h"
#include "platform.h"
#include "sensor_target.h"
#include "vimo_i2c.h"

// The transport's wait: virtual time, as in every emulator run.
void platform_sleep_ms(uint32_t ms) { test_bus().now_ns += uint64_t{ms} * 1'000'000u; }

namespace {

constexpr uint8_t kAddress = 0x32;
constexpr uint32_t kControlBytes = 2;
constexpr double kNominalBitUs = 10.0;  // one clocked bit at 100 kHz
constexpr int kBitsPerByte = 9;         // eight data bits and the acknowledge bit

struct transfer {
  const char* name;
  bool read;
  uint8_t reg;
  std::vector<uint8_t> data;  // bytes written; for a read only its size counts
};

// Every kind of transfer the program makes, by register and length.
const std::vector<transfer>& transfers() {
  static const std::vector<transfer> t = {
      {"status_read_0x94_1", true, 0x94, {0}},
      {"result_read_0x99_2", true, 0x99, {0, 0}},
      {"fault_read_0xB7_1", true, 0xB7, {0}},
      {"product_read_0x00_2", true, 0x00, {0, 0}},
      {"coeff_read_0x20_6", true, 0x20, {0, 0, 0, 0, 0, 0}},
      {"refs_read_0x97_4", true, 0x97, {0, 0, 0, 0}},
      {"command_write_0x93_1", false, 0x93, {0xC0}},
      {"setpoint_write_0x40_2", false, 0x40, {0x00, 0x2B}},
      {"block_write_0x68_4", false, 0x68, {0x00, 0x00, 0x80, 0x08}},
  };
  return t;
}

// Bits clocked on the bus: the address and register bytes, for a read the address byte
// again after the repeated START, and the data, each with its acknowledge bit. START,
// repeated START and STOP are pin changes without clock pulses and are left out on both
// sides of the comparison.
double nominal_us(const transfer& t) {
  const std::size_t bytes = kControlBytes + (t.read ? 1 : 0) + t.data.size();
  return static_cast<double>(bytes * kBitsPerByte) * kNominalBitUs;
}

FTC_HANDLE g_handle = 0;

// Opens the bridge as the program does, powers the sensor and starts its measurement
// sequence, so every register answers as it would in a run.
bool bring_up() {
  emulated_bus& bus = test_bus();
  bus.add_chip("Dual RS232-HS", 0x21);
  static sensor_target sensor{sim_sensor_config{}};
  bus.attach(0, kAddress, &sensor);

  uint32_t count = 0;
  if (I2C_GetNumHiSpeedDevices(&count) != 0 || count == 0) return false;
  char name[200];
  char channel[8];
  uint32_t location = 0;
  uint32_t type = 0;
  if (I2C_GetHiSpeedDeviceNameLocIDChannel(0, name, sizeof name, &location, channel, sizeof channel,
                                           &type) != 0) {
    return false;
  }
  uint32_t hz = 0;
  if (I2C_OpenHiSpeedDevice(name, location, channel, &g_handle) != 0 ||
      I2C_InitDevice(g_handle, 74) != 0 || I2C_SetDeviceLatencyTimer(g_handle, 2) != 0 ||
      I2C_TurnOffDivideByFiveClockingHiSpeedDevice(g_handle) != 0 ||
      I2C_SetClock(g_handle, 299, &hz) != 0 || I2C_SetLoopback(g_handle, 0) != 0 ||
      I2C_SetMode(g_handle, 2) != 0) {
    return false;
  }
  ftc_low_pins low{};
  ftc_high_pins high{};
  for (int i = 1; i < 4; ++i) low.pin[i].output = 1;
  for (int i = 0; i < 4; ++i) high.pin[i].output = 1;
  low.pin[3].high = 1;   // supply on
  high.pin[0].high = 1;  // reset released
  if (I2C_SetHiSpeedDeviceGPIOs(g_handle, 1, &low, 1, &high) != 0) return false;
  set_vimo_handle(&g_handle);
  uint8_t start = 0xC0;
  return vimo_i2c_write(kAddress, 0x93, &start, 1) == 0;
}

void BM_Transfer(benchmark::State& state, const transfer& t) {
  emulated_bus& bus = test_bus();
  std::vector<uint8_t> buf = t.data;
  const auto n = static_cast<uint8_t>(buf.size());
  uint64_t writes = 0;
  uint64_t reads = 0;
  uint64_t bus_ns = 0;
  for (auto _ : state) {
    const uint64_t w0 = bus.writes;
    const uint64_t r0 = bus.reads;
    const uint64_t t0 = bus.now_ns;
    const int8_t status = t.read ? vimo_i2c_read(kAddress, t.reg, buf.data(), n)
                                 : vimo_i2c_write(kAddress, t.reg, buf.data(), n);
    writes += bus.writes - w0;
    reads += bus.reads - r0;
    bus_ns += bus.now_ns - t0;
    if (status != 0) {
      state.SkipWithError(("transfer failed with status " + std::to_string(status)).c_str());
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  const auto iterations = static_cast<double>(state.iterations());
  if (iterations == 0) return;
  const double emulator_us = static_cast<double>(bus_ns) / 1000.0 / iterations;
  state.counters["usb_writes"] = static_cast<double>(writes) / iterations;
  state.counters["usb_reads"] = static_cast<double>(reads) / iterations;
  state.counters["emulator_us"] = emulator_us;
  state.counters["nominal_us"] = nominal_us(t);
  state.counters["emulator_per_nominal"] = emulator_us / nominal_us(t);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!bring_up()) {
    std::fprintf(stderr, "bridge_bench: the emulated bridge did not come up\n");
    return 1;
  }
  for (const transfer& t : transfers()) benchmark::RegisterBenchmark(t.name, BM_Transfer, t);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
