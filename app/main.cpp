// kesto-eval: brings the gas sensor up behind the bridge board, evaluates every new
// measurement until a key is pressed, and shuts the sensor down in order.

#include <cstdint>
#include <cstdio>

#include "eco2.h"
#include "iaq.h"
#include "kesto.h"
#include "odor.h"
#include "params.h"
#include "platform.h"
#include "r_cda.h"
#include "tvoc.h"
#include "vimo.h"
#include "vimo_i2c.h"

namespace {

constexpr uint8_t kSensorAddress = 0x32;
constexpr uint32_t kPollMs = 50;
constexpr uint8_t kStepIdle = 0;
constexpr uint8_t kStepResult = 1;

// Exit statuses are 8 bits: a library status must never wrap to 0 (success).
int exit_status_for(FTC_STATUS status) { return status > 255 ? 255 : static_cast<int>(status); }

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

uint8_t bring_up(kesto_device* dev, uint8_t* status) {
  uint8_t result = kesto_read_sensor_info(dev);
  if (result == KESTO_OK) result = kesto_init_sensor(dev);
  if (result == KESTO_OK) result = kesto_init_measurement(dev);
  if (result == KESTO_OK) result = kesto_start_measurement(dev);
  if (result != KESTO_OK) return result;
  // Settle: at least one poll, until the sequence reports step 0.
  do {
    if (platform_stop_requested()) return KESTO_OK;
    dev->wait_ms(kPollMs);
    result = kesto_read_status(dev, status);
    if (result != KESTO_OK) return result;
  } while ((*status & STATUS_STEP_MASK) != kStepIdle);
  return KESTO_OK;
}

// Writes one report; a report that cannot be written (the reader of a pipe went away)
// ends the run like a stop request, so the sensor still gets powered off.
void print_report(float rmox, uint8_t iaq, float tvoc, float eco2, int32_t odor) {
  bool ok = std::printf("\nMeasurement:\n") >= 0;
  ok = std::printf("  Rmox  = %5.0f kOhm\n", static_cast<double>(rmox) / 1000.0) >= 0 && ok;
  ok = std::printf("  IAQ %d\n", static_cast<int>(iaq)) >= 0 && ok;
  ok = std::printf("  TVOC %f mg/m^3\n", static_cast<double>(tvoc)) >= 0 && ok;
  ok = std::printf("  eCO2 %f\n", static_cast<double>(eco2)) >= 0 && ok;
  ok = std::printf("  odor control state %d\n", static_cast<int>(odor)) >= 0 && ok;
  ok = std::fflush(stdout) == 0 && ok;
  if (!ok) platform_request_stop();
}

struct eval_params {
  tvoc_params tvoc;
  eco2_params eco2;
  odor_params odor;
};

uint8_t measure(kesto_device* dev, uint8_t* status, float* rmox, const eval_params* p) {
  for (;;) {
    uint8_t result = wait_for_step(dev, status, kStepResult);
    if (result != KESTO_OK || platform_stop_requested()) return result;
    result = kesto_read_rmox(dev, rmox);
    if (result != KESTO_OK) return result;

    const float r_cda = r_cda_tracker(*rmox);
    const float tvoc = calc_tvoc(*rmox, r_cda, &p->tvoc);
    const uint8_t iaq = calc_iaq(*rmox, r_cda, &p->tvoc);
    const float eco2 = calc_eco2(tvoc, kSamplePeriod, &p->eco2);
    const int32_t odor = calc_odor(*rmox, &p->odor);
    print_report(*rmox, iaq, tvoc, eco2, odor);

    result = wait_for_step(dev, status, kStepIdle);
    if (result != KESTO_OK) return result;
    if (platform_key_pressed()) return KESTO_OK;
  }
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

int main() {
  platform_init();

  const eval_params params = {kTvocParams, kEco2Params, kOdorParams};
  FTC_HANDLE handle = 0;
  kesto_device dev{};
  uint8_t status = 0;
  float rmox = 0.0f;

  FTC_STATUS lib = vimo_open(&handle);
  if (lib != 0) {
    print_vimo_error(lib);
    return platform_exit(exit_status_for(lib));
  }
  lib = vimo_power_on(handle);
  if (lib != 0) {
    print_vimo_error(lib);
    return platform_exit(exit_status_for(lib));
  }

  set_vimo_handle(&handle);
  dev.i2c_address = kSensorAddress;
  dev.read_reg = vimo_i2c_read;
  dev.write_reg = vimo_i2c_write;
  dev.wait_ms = vimo_sleep;

  uint8_t result = bring_up(&dev, &status);
  if (result == KESTO_OK && !platform_stop_requested()) {
    std::printf("Evaluate measurements in a loop. Press any key to quit.\n");
    std::fflush(stdout);
    result = measure(&dev, &status, &rmox, &params);
  }
  if (result != KESTO_OK) {
    std::printf("Error %d, exiting program!\n", static_cast<int>(static_cast<int8_t>(result)));
  }
  std::fflush(stdout);

  lib = vimo_power_off(handle);
  if (lib == 0) lib = vimo_close(handle);
  if (lib != 0) {
    print_vimo_error(lib);
    return platform_exit(exit_status_for(lib));
  }
  std::printf("Bye!\n");
  std::fflush(stdout);
  // A driver error is not a success: exit with its result (the value printed, as 0..255).
  return platform_exit(result);
}
