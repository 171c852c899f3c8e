// The platform of kesto-eval-emu: the evaluation program and the real bridge library
// over the MPSSE emulator, with the simulated sensor behind its I2C slave. It reads the
// simulator's sensor and key knobs (KESTO_SIM_*), so one scenario can be run on both
// programs; time is always virtual. KESTO_EMU_STATS=FILE writes the USB and I2C counts,
// the bus's contention and timing figures at exit; KESTO_EMU_VCD=FILE the waveform of
// SCL and SDA; KESTO_EMU_PIN_NS=N how many nanoseconds a set-pins command takes on the
// emulated chip (500, as measured on an FT2232H, when unset).

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "mpsse_emulator.h"
#include "platform.h"
#include "sensor_target.h"
#include "sim_knobs.h"

namespace {

constexpr int kExitBadKnob = 64;
constexpr int kExitTimeLimit = 124;
// Location 0x21 makes channel A's location ID 0x211, the simulator's first channel.
constexpr uint32_t kChipLocation = 0x21;

const char* getenv_lookup(const char* name, void*) { return std::getenv(name); }

sim_knobs g_knobs;
std::unique_ptr<sensor_target> g_sensor;
uint32_t g_key_tests = 0;
std::atomic<bool> g_stop{false};

void write_stats() {
  const emulated_bus& bus = test_bus();
  const mpsse_channel& ch = bus.chips.at(0)->channel[0];
  if (const char* vcd = std::getenv("KESTO_EMU_VCD")) {
    if (std::FILE* f = std::fopen(vcd, "w")) {
      const std::string text = ch.vcd();
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }
  const char* path = std::getenv("KESTO_EMU_STATS");
  if (path == nullptr) return;
  std::size_t transfers = 0;
  for (const bus_event& e : bus.slaves.at(0)->events) {
    if (e.kind == bus_event::stop) ++transfers;
  }
  std::FILE* f = std::fopen(path, "w");
  if (f == nullptr) return;
  const auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  std::fprintf(
      f, "usb_writes %llu\nusb_reads %llu\ni2c_transfers %zu\ncontention %d\nanomalies %zu\n",
      ull(bus.writes), ull(bus.reads), transfers, ch.contention ? 1 : 0, ch.anomalies.size());
  const i2c_timing& t = ch.timing;
  std::fprintf(f,
               "contention_events %llu\nunpowered_drive_events %llu\ntiming_violations %zu\n"
               "starts %llu\nrestarts %llu\nstops %llu\nmin_hd_sta_ns %llu\nmin_su_sta_ns %llu\n"
               "min_su_sto_ns %llu\nmin_buf_ns %llu\nmin_low_ns %llu\nmin_high_ns %llu\n",
               ull(ch.contention_events), ull(ch.unpowered_drive_events), ch.violations.size(),
               ull(t.starts), ull(t.restarts), ull(t.stops), ull(t.hd_sta), ull(t.su_sta),
               ull(t.su_sto), ull(t.buf), ull(t.low), ull(t.high));
  std::fclose(f);
}

void check_time_limit() {
  if (g_knobs.time_limit_us && test_bus().now_ns / 1000 >= *g_knobs.time_limit_us) {
    std::fflush(stdout);
    write_stats();
    std::exit(kExitTimeLimit);
  }
}

}  // namespace

void platform_init() {
  if (const auto err = parse_sim_knobs(getenv_lookup, nullptr, &g_knobs)) {
    std::fprintf(stderr, "kesto-eval-emu: %s: %s\n", err->name.c_str(), err->reason.c_str());
    std::exit(kExitBadKnob);
  }
  sim_sensor_config cfg;
  cfg.product_id = g_knobs.product_id;
  std::copy(std::begin(g_knobs.coeff), std::end(g_knobs.coeff), cfg.coeff);
  cfg.busy_reads = g_knobs.busy_reads;
  cfg.stall = g_knobs.stall;
  cfg.fault_at = g_knobs.fault_at;
  if (!g_knobs.rmox_file.empty()) {
    std::ifstream in(g_knobs.rmox_file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "kesto-eval-emu: KESTO_SIM_RMOX: cannot read %s\n",
                   g_knobs.rmox_file.c_str());
      std::exit(kExitBadKnob);
    }
    if (const auto err = parse_rmox_text(text, &cfg.rmox)) {
      std::fprintf(stderr, "kesto-eval-emu: KESTO_SIM_RMOX: %s\n", err->c_str());
      std::exit(kExitBadKnob);
    }
  }
  g_sensor = std::make_unique<sensor_target>(std::move(cfg));
  emulated_bus& bus = test_bus();
  if (const char* ns = std::getenv("KESTO_EMU_PIN_NS")) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(ns, &end, 10);
    if (*ns == '\0' || *end != '\0' || v == 0 || v > 1'000'000) {
      std::fprintf(stderr, "kesto-eval-emu: KESTO_EMU_PIN_NS: not a time in ns: %s\n", ns);
      std::exit(kExitBadKnob);
    }
    bus.pin_command_ns = static_cast<uint32_t>(v);
  }
  bus.add_chip("Dual RS232-HS", kChipLocation);
  bus.attach(0, 0x32, g_sensor.get());
  if (std::getenv("KESTO_EMU_VCD") != nullptr) bus.chips[0]->channel[0].record_waveform(true);
}

// The deadline of the last poll sleep, while the cadence runs (platform_sleep_period_ms).
uint64_t g_period_deadline_ns = 0;
bool g_period_running = false;

void platform_sleep_ms(uint32_t ms) {
  g_period_running = false;
  test_bus().now_ns += static_cast<uint64_t>(ms) * 1'000'000u;
  check_time_limit();
}

// The emulated bus time of the transfers between two polls is taken off the next sleep,
// as the real clock's would be.
void platform_sleep_period_ms(uint32_t ms) {
  const uint64_t now = test_bus().now_ns;
  const uint64_t period = static_cast<uint64_t>(ms) * 1'000'000u;
  const uint64_t next = g_period_deadline_ns + period;
  g_period_deadline_ns = g_period_running && now < next ? next : now + period;
  g_period_running = true;
  test_bus().now_ns = g_period_deadline_ns;
  check_time_limit();
}

bool platform_key_pressed() {
  check_time_limit();
  ++g_key_tests;
  return g_knobs.keys.has_value() && g_key_tests >= *g_knobs.keys;
}

bool platform_stop_requested() { return g_stop; }

// The simulated clock from the knobs' start time (the epoch when unset), as the simulator's.
int64_t platform_utc_ms() {
  return g_knobs.start_ms.value_or(0) + static_cast<int64_t>(test_bus().now_ns / 1'000'000u);
}

int64_t platform_monotonic_ms() { return static_cast<int64_t>(test_bus().now_ns / 1'000'000u); }

const char* platform_stop_cause() { return nullptr; }

int platform_stop_exit_status() { return 0; }

void platform_request_stop() { g_stop = true; }

void platform_block_stop_signals() {}

int platform_exit(int status) {
  std::fflush(stdout);
  write_stats();
  return status;
}
