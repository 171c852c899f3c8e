// kesto-eval: brings the gas sensor up behind the bridge board, evaluates every new
// measurement until a key is pressed, and shuts the sensor down in order. Options add
// logs, a saved evaluation state, a choice of board and a metrics endpoint; with none
// it prints the reports and nothing else.

#include <chrono>
#include <cmath>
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
#include "output_queue.h"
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
// (each step of the bring-up, each result); once the limit passes (on the monotonic
// clock) without one while the run waits, it requests the orderly stop. In virtual time
// the waits advance the simulated clock, so a stalled simulated sensor ends at once.
struct stall_watchdog {
  int64_t limit_ms = 0;  // 0: off
  int64_t fed_ms = 0;
  bool stalled = false;

  void feed() { fed_ms = platform_monotonic_ms(); }
  // True once the limit has passed since the last feed; requests the stop then.
  bool expired() {
    if (!stalled && limit_ms > 0 && platform_monotonic_ms() - fed_ms >= limit_ms) {
      stalled = true;
      platform_request_stop();
    }
    return stalled;
  }
};

stall_watchdog g_watchdog;

// Set when a transfer was refused because a stop had been requested: the driver's
// result is then the stop's doing, not the sensor's.
bool g_transfer_refused = false;
constexpr int8_t kTransferRefused = -1;

// The driver's bus and wait callbacks. Once a stop has been requested (a signal, the
// watchdog, a console that went away) no transfer is made and no wait is slept, so that
// a driver loop (identification waits up to 1000 times 200 ms for the busy bit) gives
// way at its next step.
int8_t stoppable_read(uint8_t addr, uint8_t reg, uint8_t* buf, uint8_t count) {
  if (platform_stop_requested()) {
    g_transfer_refused = true;
    return kTransferRefused;
  }
  return vimo_i2c_read(addr, reg, buf, count);
}

int8_t stoppable_write(uint8_t addr, uint8_t reg, uint8_t* buf, uint8_t count) {
  if (platform_stop_requested()) {
    g_transfer_refused = true;
    return kTransferRefused;
  }
  return vimo_i2c_write(addr, reg, buf, count);
}

void stoppable_wait(uint32_t ms) {
  if (!g_watchdog.expired() && !platform_stop_requested()) vimo_sleep(ms);
}

// A status poll's wait, on the poll cadence: the status read and the report between two
// polls do not lengthen the period, so a result is seen at most one period after the
// sensor has it.
void poll_wait() {
  if (!g_watchdog.expired() && !platform_stop_requested()) platform_sleep_period_ms(kPollMs);
}

// Polls the status every 50 ms until its step bits read `step`. Ends early, with OK,
// when a stop has been requested (a sensor that never reports must not keep a
// signalled program from shutting down).
uint8_t wait_for_step(kesto_device* dev, uint8_t* status, uint8_t step) {
  while ((*status & STATUS_STEP_MASK) != step) {
    if (platform_stop_requested()) return KESTO_OK;
    poll_wait();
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
    poll_wait();
    result = kesto_read_status(dev, status);
    if (result != KESTO_OK) return result;
  } while ((*status & STATUS_STEP_MASK) != kStepIdle);
  return KESTO_OK;
}

// The console report, formatted with the prescribed formats and handed to the console's
// queue: a console that is not read never holds up the run.
class console_report final : public sample_sink {
 public:
  bool start(const run_metadata&) override { return true; }
  bool write(const sample& s) override {
    char text[512];
    std::snprintf(text, sizeof text,
                  "\nMeasurement:\n  Rmox  = %5.0f kOhm\n  IAQ %d\n  TVOC %f mg/m^3\n  eCO2 %f\n"
                  "  odor control state %d\n",
                  static_cast<double>(s.rmox) / 1000.0, static_cast<int>(s.iaq),
                  static_cast<double>(s.tvoc), static_cast<double>(s.eco2),
                  static_cast<int>(s.odor));
    console::report(text);
    return true;
  }
  bool stop(const run_stop&) override { return true; }
};

void print_line(const char* line) { console::print(1, line); }

// Why the measurement loop ended, besides a driver error.
enum class loop_end { key, count, duration, stop, sink_failed, sensor_fault };

struct loop_state {
  uint8_t status = 0;
  float rmox = 0.0f;
  uint64_t samples = 0;
  int64_t banner_mono_ms = 0;  // on the monotonic clock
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
    // No sensor in working order reads 0 ohm (a short) or a value that is no number:
    // evaluated, it would report the best air.
    if (!(std::isfinite(st->rmox) && st->rmox > 0.0f)) {
      st->end = loop_end::sensor_fault;
      return KESTO_E_SENSOR;
    }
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
    if (cfg.duration_ms && platform_monotonic_ms() - st->banner_mono_ms >= *cfg.duration_ms) {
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
    std::fflush(stdout);
    print_vimo_error(lib);
    return exit_status_for(lib);
  }
  return std::fflush(stdout) == 0 ? 0 : kExitWriteError;
}

// A signal that stopped the run is the reason, whatever the step it interrupted returned.
std::string stop_reason(uint8_t result, const loop_state& st, bool refused) {
  if (const char* cause = platform_stop_cause()) return cause;
  if (refused) return "refused";
  if (g_watchdog.stalled) return "stalled";
  if (st.end == loop_end::sensor_fault) return "sensor fault: rmox " + format_log_float(st.rmox);
  if (result != KESTO_OK)
    return "error " + std::to_string(static_cast<int>(static_cast<int8_t>(result)));
  const loop_end end = st.end;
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
    case loop_end::sensor_fault:
      break;
  }
  return "key";
}

}  // namespace

// Prints the library's text for `status` on the error stream, after what the console
// has queued so far, so that both streams behind one pipe keep their order.
void print_vimo_error(FTC_STATUS status) {
  char text[512] = "";
  const FTC_STATUS lookup = vimo_get_error_string(status, text, sizeof text);
  text[sizeof text - 1] = '\0';
  if (lookup != 0) {
    console::print(2, "ERROR (Vimo): unknown status " + std::to_string(status) + "\n");
  } else {
    console::print(2, std::string("ERROR (Vimo): ") + text + "\n");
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
  console::start(kProgram);
  vimo_set_debug_output(print_line);
  // Every way out of the run: what the console still holds gets out unless it is stuck.
  const auto leave = [](int status) {
    console::drain(std::chrono::steady_clock::now() + kOutputDrainWait);
    return platform_exit(status);
  };

  // Every refusal that can be known now comes before the bridge is touched.
  run_extras extras(kProgram);
  extras.set_console(std::make_unique<console_report>());
  if (const int refusal = extras.prepare(cfg); refusal != 0) return leave(refusal);
  if (cfg.location) vimo_select_location(*cfg.location);

  FTC_HANDLE handle = 0;
  kesto_device dev{};
  loop_state st;

  FTC_STATUS lib = vimo_open(&handle);
  if (lib != 0) {
    print_vimo_error(lib);
    if (cfg.location && lib == FTC_DEVICE_NOT_FOUND) {
      console::print(2, std::string(kProgram) + ": no bridge \"Dual RS232-HS A\" at LocID " +
                            std::to_string(*cfg.location) + "\n");
    }
    return leave(exit_status_for(lib));
  }
  extras.opened(*vimo_opened_channel());
  lib = vimo_power_on(handle);
  if (lib != 0) {
    print_vimo_error(lib);
    return leave(exit_status_for(lib));
  }

  set_vimo_handle(&handle);
  dev.i2c_address = kSensorAddress;
  dev.read_reg = stoppable_read;
  dev.write_reg = stoppable_write;
  dev.wait_ms = stoppable_wait;

  if (cfg.stall_timeout_ms) g_watchdog.limit_ms = *cfg.stall_timeout_ms;
  g_watchdog.feed();
  bool refused = false;
  uint8_t result = bring_up(&dev, &st.status, &extras, &refused);
  if (result == KESTO_OK && !refused && !platform_stop_requested()) {
    console::print(1, "Evaluate measurements in a loop. Press any key to quit.\n");
    st.banner_mono_ms = platform_monotonic_ms();
    extras.running();
    result = measure(&dev, &st, cfg, &extras);
  }
  // A step that failed only because the watchdog or a stop refused its transfer is no
  // driver error.
  const bool stalled = g_watchdog.stalled && platform_stop_cause() == nullptr;
  if (stalled) {
    console::print(2, std::string(kProgram) + ": no result from the sensor for " +
                          cfg.stall_timeout_text + "\n");
  }
  if (g_transfer_refused || stalled) {
    result = KESTO_OK;
    if (!stalled) st.end = loop_end::stop;
  }
  if (st.end == loop_end::sensor_fault) {
    console::print(2, std::string(kProgram) + ": sensor fault: a resistance of " +
                          format_log_float(st.rmox) + " ohm (not a positive finite value)\n");
  }
  if (result != KESTO_OK) {
    console::print(1,
                   "Error " + std::to_string(static_cast<int8_t>(result)) + ", exiting program!\n");
  }
  extras.loop_ended();

  // A driver error is not a success: exit with its result (the value printed, as 0..255).
  int status = result;
  lib = vimo_power_off(handle);
  if (lib == 0) lib = vimo_close(handle);
  if (lib != 0) {
    print_vimo_error(lib);
    status = exit_status_for(lib);
  } else {
    console::print(1, "Bye!\n");
  }
  if (stalled && status == 0) status = kExitTempFail;
  if (platform_stop_cause() != nullptr) status = platform_stop_exit_status();
  status = extras.finish(stop_reason(result, st, refused), status);
  return leave(status);
}
