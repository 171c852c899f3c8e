// kesto-eval: brings the gas sensor up behind the bridge board, evaluates every new
// measurement until a key is pressed, and shuts the sensor down in order. Options add
// logs, a saved evaluation state, a choice of board and a metrics endpoint; with none
// it prints the reports and nothing else.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "eval_step.h"
#include "ftc_status.h"
#include "kesto.h"
#include "log_sink.h"
#include "options.h"
#include "params.h"
#include "platform.h"
#include "quote.h"
#include "run_extras.h"
#include "sample.h"
#include "vimo.h"
#include "vimo_i2c.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#ifndef KESTO_PROGRAM_NAME
#define KESTO_PROGRAM_NAME "kesto-eval"
#endif

namespace {

constexpr const char* kProgram = KESTO_PROGRAM_NAME;
constexpr uint8_t kSensorAddress = 0x32;
constexpr uint32_t kPollMs = 50;
constexpr uint8_t kStepIdle = 0;
constexpr uint8_t kStepResult = 1;

// Exit statuses are 8 bits: a library status must never wrap to 0 (success).
int exit_status_for(FTC_STATUS status) { return status > 255 ? 255 : static_cast<int>(status); }

// The stall watchdog (--stall-timeout). It is fed at every sign of life of the sensor
// (each step of the bring-up, each result); once the limit passes without one while the
// run waits, it requests the orderly stop, and from then on the driver's transfers are
// refused so that a driver loop (identification waits up to 1000 times 200 ms for the
// busy bit) gives way at its next step. In virtual time the waits advance the simulated
// clock, so a stalled simulated sensor ends at once.
struct stall_watchdog {
  int64_t limit_ms = 0;  // 0: off
  int64_t fed_ms = 0;
  bool stalled = false;

  void feed() { fed_ms = platform_utc_ms(); }
  // True once the limit has passed since the last feed; requests the stop then.
  bool expired() {
    if (!stalled && limit_ms > 0 && platform_utc_ms() - fed_ms >= limit_ms) {
      stalled = true;
      platform_request_stop();
    }
    return stalled;
  }
};

stall_watchdog g_watchdog;

int8_t watched_read(uint8_t addr, uint8_t reg, uint8_t* buf, uint8_t count) {
  if (g_watchdog.stalled) return -1;
  return vimo_i2c_read(addr, reg, buf, count);
}

int8_t watched_write(uint8_t addr, uint8_t reg, uint8_t* buf, uint8_t count) {
  if (g_watchdog.stalled) return -1;
  return vimo_i2c_write(addr, reg, buf, count);
}

void watched_wait(uint32_t ms) {
  if (!g_watchdog.expired()) vimo_sleep(ms);
}

// Polls the status every 50 ms until its step bits read `step`. Ends early, with OK,
// when a stop has been requested (a sensor that never reports must not keep a
// signalled program from shutting down).
uint8_t wait_for_step(kesto_device* dev, uint8_t* status, uint8_t step) {
  while ((*status & STATUS_STEP_MASK) != step) {
    if (platform_stop_requested()) return KESTO_OK;
    dev->wait_ms(kPollMs);
    const uint8_t result = kesto_read_status(dev, status);
    if (result != KESTO_OK) return result;
  }
  return KESTO_OK;
}

// The bring-up after identification; `identified` runs between identification and the
// initialization and may end the run (false: a refusal it has already reported).
uint8_t bring_up(kesto_device* dev, uint8_t* status, run_extras* extras, bool* refused) {
  uint8_t result = kesto_read_sensor_info(dev);
  if (result != KESTO_OK) return result;
  g_watchdog.feed();
  if (!extras->identified(*dev)) {
    *refused = true;
    return KESTO_OK;
  }
  for (const auto step : {kesto_init_sensor, kesto_init_measurement, kesto_start_measurement}) {
    result = step(dev);
    if (result != KESTO_OK) return result;
    g_watchdog.feed();
  }
  // Settle: at least one poll, until the sequence reports step 0.
  do {
    if (platform_stop_requested()) return KESTO_OK;
    dev->wait_ms(kPollMs);
    result = kesto_read_status(dev, status);
    if (result != KESTO_OK) return result;
  } while ((*status & STATUS_STEP_MASK) != kStepIdle);
  return KESTO_OK;
}

// The console report. A report that cannot be written (the reader of a pipe went
// away) ends the run like a stop request, so the sensor still gets powered off.
class console_report final : public sample_sink {
 public:
  bool start(const run_metadata&) override { return true; }
  bool write(const sample& s) override {
    bool ok = std::printf("\nMeasurement:\n") >= 0;
    ok = std::printf("  Rmox  = %5.0f kOhm\n", static_cast<double>(s.rmox) / 1000.0) >= 0 && ok;
    ok = std::printf("  IAQ %d\n", static_cast<int>(s.iaq)) >= 0 && ok;
    ok = std::printf("  TVOC %f mg/m^3\n", static_cast<double>(s.tvoc)) >= 0 && ok;
    ok = std::printf("  eCO2 %f\n", static_cast<double>(s.eco2)) >= 0 && ok;
    ok = std::printf("  odor control state %d\n", static_cast<int>(s.odor)) >= 0 && ok;
    ok = std::fflush(stdout) == 0 && ok;
    if (!ok) platform_request_stop();
    return true;
  }
  bool stop(const run_stop&) override { return true; }
};

// Why the measurement loop ended, besides a driver error.
enum class loop_end { key, count, duration, stop, sink_failed };

struct loop_state {
  uint8_t status = 0;
  float rmox = 0.0f;
  uint64_t samples = 0;
  int64_t banner_ms = 0;
  loop_end end = loop_end::key;
};

uint8_t measure(kesto_device* dev, loop_state* st, const run_config& cfg, run_extras* extras) {
  for (;;) {
    uint8_t result = wait_for_step(dev, &st->status, kStepResult);
    if (result != KESTO_OK) return result;
    if (platform_stop_requested()) {
      st->end = loop_end::stop;
      return KESTO_OK;
    }
    result = kesto_read_rmox(dev, &st->rmox);
    if (result != KESTO_OK) return result;
    g_watchdog.feed();

    const int64_t read_ms = platform_utc_ms();
    const evaluation e = evaluate_step(st->rmox, cfg.params);
    const sample s{read_ms, ++st->samples, e.rmox, e.r_cda, e.tvoc,
                   e.iaq,   e.eco2,        e.odor, e.warmup};
    if (!extras->publish(s)) {
      st->end = loop_end::sink_failed;
      return KESTO_OK;
    }

    result = wait_for_step(dev, &st->status, kStepIdle);
    if (result != KESTO_OK) return result;
    if (platform_key_pressed()) {
      st->end = platform_stop_requested() ? loop_end::stop : loop_end::key;
      return KESTO_OK;
    }
    if (cfg.count && st->samples >= *cfg.count) {
      st->end = loop_end::count;
      return KESTO_OK;
    }
    if (cfg.duration_ms && platform_utc_ms() - st->banner_ms >= *cfg.duration_ms) {
      st->end = loop_end::duration;
      return KESTO_OK;
    }
  }
}

// --list: one line per channel the library reports; nothing opened, nothing powered.
int list_channels() {
  std::printf("INDEX NAME LOCID CHANNEL USABLE\n");
  const FTC_STATUS lib = vimo_list(
      [](const vimo_channel_info* c, bool usable, void*) {
        std::printf("%lu \"%s\" %lu %s %s\n", static_cast<unsigned long>(c->index),
                    escape_controls(c->name).c_str(), static_cast<unsigned long>(c->location_id),
                    escape_controls(c->channel).c_str(), usable ? "yes" : "no");
      },
      nullptr);
  if (lib != 0) {
    print_vimo_error(lib);
    return exit_status_for(lib);
  }
  return std::fflush(stdout) == 0 ? 0 : kExitWriteError;
}

std::string stop_reason(uint8_t result, loop_end end, bool refused) {
  if (refused) return "refused";
  if (g_watchdog.stalled && platform_stop_cause() == nullptr) return "stalled";
  if (result != KESTO_OK)
    return "error " + std::to_string(static_cast<int>(static_cast<int8_t>(result)));
  if (const char* cause = platform_stop_cause()) return cause;
  switch (end) {
    case loop_end::key:
      return "key";
    case loop_end::count:
      return "count";
    case loop_end::duration:
      return "duration";
    case loop_end::sink_failed:
      return "write";
    case loop_end::stop:
      return "output closed";
  }
  return "key";
}

}  // namespace

// Prints the library's text for `status` on the error stream. stdout is flushed first
// so that a log behind a pipe keeps its order.
void print_vimo_error(FTC_STATUS status) {
  char text[512] = "";
  const FTC_STATUS lookup = vimo_get_error_string(status, text, sizeof text);
  text[sizeof text - 1] = '\0';
  std::fflush(stdout);
  if (lookup != 0) {
    std::fprintf(stderr, "ERROR (Vimo): unknown status %lu\n", static_cast<unsigned long>(status));
  } else {
    std::fprintf(stderr, "ERROR (Vimo): %s\n", text);
  }
}

int main(int argc, char** argv) {
  run_config cfg;
  const parse_outcome parsed = parse_options(argc, argv, kProgram, &cfg);
  if (!parsed.run) return parsed.status;

  // Before anything opens a file: none may take the number of a closed standard stream.
  protect_standard_streams();
  platform_init();
  if (cfg.list) return platform_exit(list_channels());

  // Every refusal that can be known now comes before the bridge is touched.
  run_extras extras(kProgram);
  extras.set_console(std::make_unique<console_report>());
  if (const int refusal = extras.prepare(cfg); refusal != 0) return platform_exit(refusal);
  if (cfg.location) vimo_select_location(*cfg.location);

  FTC_HANDLE handle = 0;
  kesto_device dev{};
  loop_state st;

  FTC_STATUS lib = vimo_open(&handle);
  if (lib != 0) {
    print_vimo_error(lib);
    if (cfg.location && lib == FTC_DEVICE_NOT_FOUND) {
      std::fprintf(stderr, "%s: no bridge \"Dual RS232-HS A\" at LocID %lu\n", kProgram,
                   static_cast<unsigned long>(*cfg.location));
    }
    return platform_exit(exit_status_for(lib));
  }
  extras.opened(*vimo_opened_channel());
  lib = vimo_power_on(handle);
  if (lib != 0) {
    print_vimo_error(lib);
    return platform_exit(exit_status_for(lib));
  }

  set_vimo_handle(&handle);
  dev.i2c_address = kSensorAddress;
  dev.read_reg = watched_read;
  dev.write_reg = watched_write;
  dev.wait_ms = watched_wait;

  if (cfg.stall_timeout_ms) g_watchdog.limit_ms = *cfg.stall_timeout_ms;
  g_watchdog.feed();
  bool refused = false;
  uint8_t result = bring_up(&dev, &st.status, &extras, &refused);
  if (result == KESTO_OK && !refused && !platform_stop_requested()) {
    std::printf("Evaluate measurements in a loop. Press any key to quit.\n");
    std::fflush(stdout);
    st.banner_ms = platform_utc_ms();
    extras.running(st.banner_ms);
    result = measure(&dev, &st, cfg, &extras);
  }
  // A step that failed only because the watchdog refused its transfer is no driver error.
  const bool stalled = g_watchdog.stalled && platform_stop_cause() == nullptr;
  if (stalled) {
    result = KESTO_OK;
    std::fflush(stdout);
    std::fprintf(stderr, "%s: no result from the sensor for %s\n", kProgram,
                 cfg.stall_timeout_text.c_str());
  }
  if (result != KESTO_OK) {
    std::printf("Error %d, exiting program!\n", static_cast<int>(static_cast<int8_t>(result)));
  }
  std::fflush(stdout);
  extras.loop_ended();

  // A driver error is not a success: exit with its result (the value printed, as 0..255).
  int status = result;
  lib = vimo_power_off(handle);
  if (lib == 0) lib = vimo_close(handle);
  if (lib != 0) {
    print_vimo_error(lib);
    status = exit_status_for(lib);
  } else {
    std::printf("Bye!\n");
    std::fflush(stdout);
  }
  if (stalled && status == 0) status = kExitTempFail;
  if (platform_stop_cause() != nullptr) status = platform_stop_exit_status();
  status = extras.finish(stop_reason(result, st.end, refused), status);
  return platform_exit(status);
}
