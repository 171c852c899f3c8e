/*
 * Plays the bridge and its sensors in memory, with a clock that is either real or moved on only by
 * sleeps. One world object holds the settings, channels, clock, counters and trace; sim_init
 * refills it, and the other functions work on it. A bridge call tests the time limit, starts its
 * trace entry, counts itself for the injected failure, checks handle and arguments, and only then
 * changes state and reports through done(). The pins set by the GPIO call decide whether a sensor
 * acknowledges, so supply and reset must be driven before reads and writes can reach it.
 */
#include "sim_world.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "ftc_status.h"
#include "ftci2c_args.h"
#include "quote.h"
#include "sensor_model.h"
#include "sim_trace_text.h"

namespace {

using sim_trace::hex;
using sim_trace::join;
using sim_trace::num;
using sim_trace::quoted;
using sim_trace::words;

constexpr const char* kSensorChannelName = "Dual RS232-HS A";
constexpr uint8_t kSensorAddress = 0x32;
// A handle is this value plus the channel's index, which lets open_channel turn it back by
// subtraction: 4097 is channel 1.
constexpr FTC_HANDLE kFirstHandle = 4096;
constexpr uint32_t kDeviceTypeFt2232h = 1;
constexpr uint64_t kBaseClockHz = 60000000;
constexpr uint64_t kDividedClockHz = 12000000;

// ---- the world ----

struct channel {
  // Decides two other fields in build(): the ending " B" sets the letter, and an exact match with
  // kSensorChannelName brings a sensor.
  std::string name;
  uint32_t location_id = 0;
  std::string letter;
  bool has_sensor = false;
  std::unique_ptr<sim_sensor> sensor;  // every "Dual RS232-HS A" channel has its own
  uint8_t sensor_pointer = 0;  // the register a transfer without a register byte continues at
  bool open = false;
  uint32_t divisor = 0;
  // Set again by every successful open, so a program that wants the 60 MHz base has to turn it off
  // after each open.
  bool divide_by_five = true;
  bool loopback = false;
  // Zeroed pins are inputs and drive nothing. Both records change only through
  // sim_I2C_SetHiSpeedDeviceGPIOs, so they outlive closing and reopening the channel.
  ftc_low_pins low{};
  ftc_high_pins high{};
};

// These three serve until sim_init hands in a real host, so that a call made before it has
// functions to go to.
void default_sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
bool no_key() { return false; }
void default_terminate(int status) { std::exit(status); }

// The state shared by the sim_ functions. sim_init reuses this object instead of making another,
// so a counter or clock added here must also be reset there.
struct world {
  sim_knobs knobs;
  sim_host host{default_sleep, no_key, no_key, default_terminate, nullptr};
  std::vector<channel> channels;
  // Owned by the world and closed by its destructor or the next sim_init. Null means that no trace
  // is written.
  FILE* trace = nullptr;
  uint64_t calls = 0;
  uint64_t key_tests = 0;
  uint64_t virtual_us = 0;
  int64_t start_utc_ms = 0;  // the wall clock at the simulated clock's zero
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  // Builds from the default knobs, so the bridge has its channels even if sim_init has not run.
  world() { build(); }
  ~world() {
    if (trace != nullptr) std::fclose(trace);
  }
  world(const world&) = delete;
  world& operator=(const world&) = delete;

  // Replaces all channels with fresh ones, which drops open states, pins and sensors: handles
  // given out earlier are refused until their channel is opened again. The knobs and start_utc_ms
  // must be set before, since they are copied into the sensors' configuration here.
  void build(std::vector<float> rmox = {}) {
    sim_sensor_config cfg;
    cfg.product_id = knobs.product_id;
    // The size is that of the destination, so both coefficient arrays must keep the same type and
    // length.
    std::memcpy(cfg.coeff, knobs.coeff, sizeof cfg.coeff);
    cfg.busy_reads = knobs.busy_reads;
    cfg.stall = knobs.stall;
    cfg.fault_at = knobs.fault_at;
    cfg.rmox = std::move(rmox);
    cfg.day_profile = knobs.day_profile;
    cfg.utc_origin_ms = start_utc_ms;
    channels.clear();
    for (std::size_t i = 0; i < knobs.devices.size(); ++i) {
      channel c;
      c.name = knobs.devices[i];
      // The length test comes first because size() - 2 would wrap for a shorter name. "Dual
      // RS232-HS B" has 15 characters, so the two from position 13 are compared.
      const bool b = c.name.size() >= 2 && c.name.compare(c.name.size() - 2, 2, " B") == 0;
      c.letter = b ? "B" : "A";
      c.location_id = sim_device_location(knobs, i);
      if (c.name == kSensorChannelName) {
        c.has_sensor = true;
        // Passed without a move, since a list with several such channels needs the same
        // configuration again.
        c.sensor = std::make_unique<sim_sensor>(cfg);
      }
      channels.push_back(std::move(c));
    }
  }

  // In virtual time only sleep_for moves the result. In real time the steady clock is used, so
  // setting the machine's wall clock does not shift it.
  uint64_t now_us() const {
    if (knobs.virtual_time) return virtual_us;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
  }

  bool tracing() const { return trace != nullptr; }

  void write_line(const std::string& s) {
    if (trace == nullptr) return;
    std::fputs(s.c_str(), trace);
    std::fputc('\n', trace);
    std::fflush(trace);
  }

  // Flushes stdout first, so that the program's output comes before the message when both streams
  // go to the same place. Callers rely on this not returning: they carry on as if the limit had
  // not been reached.
  [[noreturn]] void time_up() {
    std::fflush(stdout);
    std::fputs("kesto-eval-sim: time limit reached\n", stderr);
    std::fflush(stderr);
    host.terminate(kSimExitTimeLimit);
    std::exit(kSimExitTimeLimit);  // a host whose terminate returns still ends here
  }

  void check_time_limit() {
    // Reaching the limit exactly already counts: with a limit of 5000000 the process ends at
    // 5000000, not one microsecond later.
    if (knobs.time_limit_us && now_us() >= *knobs.time_limit_us) time_up();
  }

  // Counts the call; true when KESTO_SIM_FAIL picks it.
  bool injected_failure() {
    // Counted before the handle and the arguments are looked at, so a refused call uses up a
    // number too. With fail_call 3 the third call fails whatever it was given; 0 switches the
    // injection off.
    ++calls;
    return knobs.fail_call != 0 && calls == knobs.fail_call;
  }

  // Gives null for a handle out of range or of a closed channel. The lower bound is tested before
  // the subtraction so that the index cannot wrap. The pointer leads into the vector and holds
  // only until the next build().
  channel* open_channel(FTC_HANDLE handle) {
    if (handle < kFirstHandle || handle - kFirstHandle >= channels.size()) return nullptr;
    channel& c = channels[handle - kFirstHandle];
    return c.open ? &c : nullptr;
  }

  // Must run after every change of the stored pins, because the sensor learns of its supply and
  // reset only here. A line counts as driven only when its pin is both an output and high.
  void update_sensor_lines(channel& c) {
    if (!c.has_sensor) return;
    const ftc_pin supply = c.low.pin[3];
    const ftc_pin reset_n = c.high.pin[0];
    c.sensor->set_lines(supply.output != 0 && supply.high != 0,
                        reset_n.output != 0 && reset_n.high != 0, now_us());
    // A sensor that has lost its supply or is held in reset forgets its position, so the next
    // transfer without a register byte starts at 0.
    if (!c.sensor->acknowledges()) c.sensor_pointer = 0;
  }

  // Whether the sensor answers the address byte of a transfer in direction `read`.
  bool addressed(const channel& c, uint8_t address_byte, bool read) const {
    // has_sensor is tested first because the sensor pointer is null without it. Address 0x32 gives
    // the byte 0x64 for a write and 0x65 for a read; a read that sends 0x64 is not answered.
    return c.has_sensor && !c.loopback && c.sensor->acknowledges() &&
           (address_byte >> 1) == kSensorAddress && ((address_byte & 1) != 0) == read;
  }
};

// Made on first use, whoever calls first (a DLL's host may do so before main). Every
// call of the bridge asks for it, so the common path is a load and a branch, with the
// making kept out of line.
std::atomic<world*> g_world{nullptr};

// The local static is constructed once even if several threads arrive together. The release store
// pairs with the acquire load in g(), so whoever sees the pointer also sees a fully built world.
[[gnu::noinline]] world& make_world() {
  static world w;
  g_world.store(&w, std::memory_order_release);
  return w;
}

world& g() {
  world* w = g_world.load(std::memory_order_acquire);
  return w != nullptr ? *w : make_world();
}

// One call's trace line, written by done() with the final status. The arguments' and the
// outputs' text come from the callables handed in, which run only while a trace is being
// written: without one, a call formats nothing.
class call_trace {
 public:
  call_trace(world& w, const char* name) : call_trace(w, name, [] { return std::string(); }) {}
  template <class Args>
  call_trace(world& w, const char* name, const Args& args) : w_(w), on_(w.tracing()) {
    // The arguments are formatted now, before the call does anything, so the line shows them as
    // passed even if the call later fills a buffer. It also means that the callables see unchecked
    // pointers and lengths.
    if (!on_) return;
    line_ = name;
    const std::string a = args();
    if (!a.empty()) line_ += ' ' + a;
  }
  // Hands the status back so that a bridge function can end with it. Every return after the trace
  // entry is made must go through done(), or the call leaves no line.
  FTC_STATUS done(FTC_STATUS status) {
    return done(status, [] { return std::string(); });
  }
  // `outputs` runs only for a call that succeeded.
  template <class Outputs>
  FTC_STATUS done(FTC_STATUS status, const Outputs& outputs) {
    if (!on_) return status;
    std::string s = line_ + " -> " + num(status);
    // After a failure the output pointers may be null or their targets unset, so they are not
    // read. A successful line looks like "I2C_SetClock 299 -> 0 100000".
    if (status == FTC_OK) {
      const std::string o = outputs();
      if (!o.empty()) s += ' ' + o;
    }
    w_.write_line(s);
    return status;
  }

 private:
  world& w_;
  bool on_;
  std::string line_;
};

const char* getenv_lookup(const char* name, void*) { return std::getenv(name); }

}  // namespace

std::optional<sim_knob_error> sim_init(sim_lookup_fn lookup, void* context, const sim_host& host) {
  world& w = g();
  // The old file is closed before the same path may be opened again, and the pointer is cleared so
  // that an early return below cannot leave a closed file to be written to.
  if (w.trace != nullptr) std::fclose(w.trace);
  w.trace = nullptr;
  w.calls = 0;
  w.key_tests = 0;
  w.virtual_us = 0;
  w.host = host;
  if (lookup == nullptr) lookup = getenv_lookup;
  if (auto err = parse_sim_knobs(lookup, context, &w.knobs)) return err;

  std::vector<float> rmox;
  if (!w.knobs.rmox_file.empty()) {
    FILE* f = std::fopen(w.knobs.rmox_file.c_str(), "rb");
    if (f == nullptr) {
      return sim_knob_error{"KESTO_SIM_RMOX",
                            "cannot read " + w.knobs.rmox_file + ": " + std::strerror(errno)};
    }
    const std::optional<std::string> err = read_rmox_file(f, &rmox);
    // Closed before the result is examined, so the file is released on both paths.
    std::fclose(f);
    if (err) return sim_knob_error{"KESTO_SIM_RMOX", w.knobs.rmox_file + ": " + *err};
  }
  if (!w.knobs.trace_file.empty()) {
    w.trace = std::fopen(w.knobs.trace_file.c_str(), "w");
    if (w.trace == nullptr) {
      return sim_knob_error{"KESTO_SIM_TRACE",
                            "cannot write " + w.knobs.trace_file + ": " + std::strerror(errno)};
    }
  }
  // The clock starts after the files are read and opened, so that work uses up none of the
  // simulated time or of the time limit.
  w.start = std::chrono::steady_clock::now();
  w.start_utc_ms = w.knobs.start_ms ? *w.knobs.start_ms
                                    : std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count();
  // After the clocks: the day profile places its day on the simulated wall clock.
  w.build(std::move(rmox));
  return std::nullopt;
}

std::string sim_knob_error_line(const sim_knob_error& e) {
  return "kesto-eval-sim: " + e.name + ": " + escape_controls(e.reason);
}

uint64_t sim_now_us() { return g().now_us(); }

int64_t sim_utc_ms() {
  const world& w = g();
  // Read once, so that the step and the milliseconds are judged at the same moment.
  const uint64_t now = w.now_us();
  const auto& step = w.knobs.clock_step;
  // The step is a fixed offset from at_us on, not a repeated one. With start 1000000 ms, now
  // 2500999 us and a step of -500 ms at 2000000 us, the result is 1000000 + 2500 - 500 = 1002000.
  const int64_t stepped = step && now >= step->at_us ? step->step_ms : 0;
  return w.start_utc_ms + static_cast<int64_t>(now / 1000) + stepped;
}

namespace {

// Serves both kinds of sleep; `period` matters only for a real-time sleep that ends before the
// limit.
void sleep_for(uint32_t ms, bool period) {
  world& w = g();
  if (w.tracing()) w.write_line("Sleep " + num(ms));
  // Widened before multiplying, since 32 bits would overflow from 4294968 ms on, a little over 71
  // minutes.
  const uint64_t want = uint64_t{ms} * 1000;
  if (w.knobs.virtual_time) {
    // A sleep that would reach the limit stops the clock exactly there and ends the process,
    // without waiting in real time.
    if (w.knobs.time_limit_us && w.virtual_us + want >= *w.knobs.time_limit_us) {
      w.virtual_us = *w.knobs.time_limit_us;
      w.time_up();
    }
    // With the clock at 900000, the hold at 1000000 and a sleep of 300 ms, the clock jumps to
    // 1000000 and the host sleeps the other 200 ms. A following sleep of 300 ms is slept in full
    // while the clock stays at the hold.
    if (w.knobs.hold_us && w.virtual_us + want > *w.knobs.hold_us) {
      // Up to the hold in no time, the rest of the sleep for real.
      const uint64_t real_us = w.virtual_us + want - std::max(w.virtual_us, *w.knobs.hold_us);
      w.virtual_us = std::max(w.virtual_us, *w.knobs.hold_us);
      w.host.sleep_ms(static_cast<uint32_t>((real_us + 999) / 1000));
      return;
    }
    w.virtual_us += want;
    return;
  }
  if (w.knobs.time_limit_us) {
    const uint64_t now = w.now_us();
    const uint64_t limit = *w.knobs.time_limit_us;
    // Must come before the subtraction below, which would wrap once the limit has passed.
    if (now >= limit) w.time_up();
    if (limit - now <= want) {
      // Sleeps only for what is left. Rounding up matters: with 1 us left, a sleep of 0 ms could
      // return before the limit, and the check after it would let the program go on.
      w.host.sleep_ms(static_cast<uint32_t>((limit - now + 999) / 1000));
      w.check_time_limit();
      return;  // woken early by a stop request
    }
  }
  if (period && w.host.sleep_period_ms != nullptr) {
    w.host.sleep_period_ms(ms);
  } else {
    w.host.sleep_ms(ms);
  }
}

}  // namespace

void sim_sleep_ms(uint32_t ms) { sleep_for(ms, false); }

// Virtual time passes only in sleeps, so there the cadence is the sleeps themselves.
void sim_sleep_period_ms(uint32_t ms) { sleep_for(ms, true); }

// Without a script the host's keyboard answers. With the keys knob at 3 the first two tests give
// false, and the third and all later ones true; a stop request gives true earlier.
bool sim_key_pressed() {
  world& w = g();
  w.check_time_limit();
  if (!w.knobs.keys) return w.host.key_pressed();
  ++w.key_tests;
  return w.key_tests >= *w.knobs.keys || w.host.stop_requested();
}

FTC_STATUS sim_I2C_GetNumHiSpeedDevices(uint32_t* count) {
  world& w = g();
  w.check_time_limit();
  call_trace t(w, "I2C_GetNumHiSpeedDevices");
  if (w.injected_failure()) return t.done(w.knobs.fail_status);
  if (const FTC_STATUS s = ftci2c_check_I2C_GetNumHiSpeedDevices(count); s != FTC_OK)
    return t.done(s);
  *count = static_cast<uint32_t>(w.channels.size());
  return t.done(FTC_OK, [&] { return num(*count); });
}

FTC_STATUS sim_I2C_GetHiSpeedDeviceNameLocIDChannel(uint32_t index, char* name, uint32_t name_size,
                                                    uint32_t* location_id, char* channel_out,
                                                    uint32_t channel_size, uint32_t* device_type) {
  world& w = g();
  w.check_time_limit();
  call_trace t(w, "I2C_GetHiSpeedDeviceNameLocIDChannel", [&] {
    return join({num(index), num(name_size), num(channel_size)});
  });
  if (w.injected_failure()) return t.done(w.knobs.fail_status);
  if (const FTC_STATUS s = ftci2c_check_I2C_GetHiSpeedDeviceNameLocIDChannel(
          index, name, name_size, location_id, channel_out, channel_size, device_type);
      s != FTC_OK) {
    return t.done(s);
  }
  // An index equal to the channel count is already out of range, so an empty device list refuses
  // every index.
  if (index >= w.channels.size()) return t.done(FTC_INVALID_DEVICE_INDEX);
  const channel& c = w.channels[index];
  // The added 1 is the terminator: "Dual RS232-HS A" needs 16 bytes. Both sizes are tested before
  // either copy, so a buffer that is too small leaves all outputs untouched.
  if (c.name.size() + 1 > name_size) return t.done(FTC_NAME_BUFFER_TOO_SMALL);
  if (c.letter.size() + 1 > channel_size) return t.done(FTC_CHANNEL_BUFFER_TOO_SMALL);
  std::memcpy(name, c.name.c_str(), c.name.size() + 1);
  std::memcpy(channel_out, c.letter.c_str(), c.letter.size() + 1);
  *location_id = c.location_id;
  *device_type = kDeviceTypeFt2232h;
  return t.done(FTC_OK, [&] {
    return join({quoted(name), num(*location_id), quoted(channel_out), num(*device_type)});
  });
}

FTC_STATUS sim_I2C_OpenHiSpeedDevice(const char* name, uint32_t location_id,
                                     const char* channel_name, FTC_HANDLE* handle) {
  world& w = g();
  w.check_time_limit();
  call_trace t(w, "I2C_OpenHiSpeedDevice", [&] {
    return join({quoted(name), num(location_id), quoted(channel_name)});
  });
  if (w.injected_failure()) return t.done(w.knobs.fail_status);
  if (const FTC_STATUS s =
          ftci2c_check_I2C_OpenHiSpeedDevice(name, location_id, channel_name, handle);
      s != FTC_OK) {
    return t.done(s);
  }
  // These remember how far a search without a full match got, which picks the status. A known name
  // at another location gives FTC_INVALID_LOCATION_ID; name and location right but the letter
  // wrong gives FTC_DEVICE_NOT_FOUND.
  bool name_known = false;
  bool location_known = false;
  for (std::size_t i = 0; i < w.channels.size(); ++i) {
    channel& c = w.channels[i];
    if (c.name != name) continue;
    name_known = true;
    if (c.location_id != location_id) continue;
    location_known = true;
    if (c.letter != channel_name) continue;
    if (c.open) return t.done(FTC_DEVICE_IN_USE);
    c.open = true;
    // Opening resets the clock settings and the loopback, but not the pins or the sensor, which
    // keep the state of an earlier use.
    c.divisor = 0;
    c.divide_by_five = true;
    c.loopback = false;
    *handle = static_cast<FTC_HANDLE>(kFirstHandle + i);
    return t.done(FTC_OK, [&] { return num(*handle); });
  }
  if (!name_known) return t.done(FTC_INVALID_DEVICE_NAME);
  if (!location_known) return t.done(FTC_INVALID_LOCATION_ID);
  return t.done(FTC_DEVICE_NOT_FOUND);
}

FTC_STATUS sim_I2C_InitDevice(FTC_HANDLE handle, uint32_t clock_divisor) {
  world& w = g();
  w.check_time_limit();
  call_trace t(w, "I2C_InitDevice", [&] { return num(clock_divisor); });
  if (w.injected_failure()) return t.done(w.knobs.fail_status);
  // The handle comes before the arguments, so a call with both wrong reports FTC_INVALID_HANDLE.
  // The other functions that take a handle keep this order.
  channel* c = w.open_channel(handle);
  if (c == nullptr) return t.done(FTC_INVALID_HANDLE);
  if (const FTC_STATUS s = ftci2c_check_I2C_InitDevice(handle, clock_divisor); s != FTC_OK)
    return t.done(s);
  c->divisor = clock_divisor;
  return t.done(FTC_OK);
}

// Changes nothing in the world: simulated transfers take no time of their own, so the timer is
// only checked and traced.
FTC_STATUS sim_I2C_SetDeviceLatencyTimer(FTC_HANDLE handle, uint8_t timer_ms) {
  world& w = g();
  w.check_time_limit();
  call_trace t(w, "I2C_SetDeviceLatencyTimer", [&] { return num(timer_ms); });
  if (w.injected_failure()) return t.done(w.knobs.fail_status);
  if (w.open_channel(handle) == nullptr) return t.done(FTC_INVALID_HANDLE);
  if (const FTC_STATUS s = ftci2c_check_I2C_SetDeviceLatencyTimer(handle, timer_ms); s != FTC_OK)
    return t.done(s);
  return t.done(FTC_OK);
}

FTC_STATUS sim_I2C_TurnOffDivideByFiveClockingHiSpeedDevice(FTC_HANDLE handle) {
  world& w = g();
  w.check_time_limit();
  call_trace t(w, "I2C_TurnOffDivideByFiveClockingHiSpeedDevice");
  if (w.injected_failure()) return t.done(w.knobs.fail_status);
  channel* c = w.open_channel(handle);
  if (c == nullptr) return t.done(FTC_INVALID_HANDLE);
  if (const FTC_STATUS s = ftci2c_check_I2C_TurnOffDivideByFiveClockingHiSpeedDevice(handle);
      s != FTC_OK) {
    return t.done(s);
  }
  // Affects the base of later sim_I2C_SetClock calls only; a frequency already reported is not
  // worked out again.
  c->divide_by_five = false;
  return t.done(FTC_OK);
}

FTC_STATUS sim_I2C_SetClock(FTC_HANDLE handle, uint32_t clock_divisor, uint32_t* clock_hz) {
  world& w = g();
  w.check_time_limit();
  call_trace t(w, "I2C_SetClock", [&] { return num(clock_divisor); });
  if (w.injected_failure()) return t.done(w.knobs.fail_status);
  channel* c = w.open_channel(handle);
  if (c == nullptr) return t.done(FTC_INVALID_HANDLE);
  if (const FTC_STATUS s = ftci2c_check_I2C_SetClock(handle, clock_divisor, clock_hz); s != FTC_OK)
    return t.done(s);
  c->divisor = clock_divisor;
  // Divisor 299 gives 12000000 / 600 = 20000 Hz, or 100000 Hz from the 60 MHz base. The 64-bit sum
  // below keeps the largest 32-bit divisor from wrapping to 0 and causing a division by zero;
  // other results are rounded down.
  const uint64_t base = c->divide_by_five ? kDividedClockHz : kBaseClockHz;
  *clock_hz = static_cast<uint32_t>(base / ((1 + uint64_t{clock_divisor}) * 2));
  return t.done(FTC_OK, [&] { return num(*clock_hz); });
}

FTC_STATUS sim_I2C_SetLoopback(FTC_HANDLE handle, uint32_t enable) {
  world& w = g();
  w.check_time_limit();
  call_trace t(w, "I2C_SetLoopback", [&] { return num(enable); });
  if (w.injected_failure()) return t.done(w.knobs.fail_status);
  channel* c = w.open_channel(handle);
  if (c == nullptr) return t.done(FTC_INVALID_HANDLE);
  if (const FTC_STATUS s = ftci2c_check_I2C_SetLoopback(handle, enable); s != FTC_OK)
    return t.done(s);
  // While this is set, addressed() refuses every transfer, so reads and writes return
  // FTC_CONTROL_NOT_ACKNOWLEDGED.
  c->loopback = enable != 0;
  return t.done(FTC_OK);
}

// The mode is checked and traced but not stored, so it does not alter how transfers behave.
FTC_STATUS sim_I2C_SetMode(FTC_HANDLE handle, uint32_t mode) {
  world& w = g();
  w.check_time_limit();
  call_trace t(w, "I2C_SetMode", [&] { return num(mode); });
  if (w.injected_failure()) return t.done(w.knobs.fail_status);
  if (w.open_channel(handle) == nullptr) return t.done(FTC_INVALID_HANDLE);
  if (const FTC_STATUS s = ftci2c_check_I2C_SetMode(handle, mode); s != FTC_OK) return t.done(s);
  return t.done(FTC_OK);
}

FTC_STATUS sim_I2C_SetHiSpeedDeviceGPIOs(FTC_HANDLE handle, uint32_t control_low,
                                         const ftc_low_pins* low, uint32_t control_high,
                                         const ftc_high_pins* high) {
  world& w = g();
  w.check_time_limit();
  call_trace t(w, "I2C_SetHiSpeedDeviceGPIOs", [&] {
    return join({num(control_low), words(low), num(control_high), words(high)});
  });
  if (w.injected_failure()) return t.done(w.knobs.fail_status);
  channel* c = w.open_channel(handle);
  if (c == nullptr) return t.done(FTC_INVALID_HANDLE);
  if (const FTC_STATUS s =
          ftci2c_check_I2C_SetHiSpeedDeviceGPIOs(handle, control_low, low, control_high, high);
      s != FTC_OK) {
    return t.done(s);
  }
  // A control value of 0 leaves that group's stored pins alone, and its record is not followed.
  // Both groups are stored before the lines are updated, so a call that switches on the supply and
  // releases reset reaches the sensor as one change.
  if (control_low != 0) c->low = *low;
  if (control_high != 0) c->high = *high;
  w.update_sensor_lines(*c);
  return t.done(FTC_OK);
}

FTC_STATUS sim_I2C_Read(FTC_HANDLE handle, const uint8_t* control, uint32_t control_len,
                        uint32_t control_ack, uint32_t control_ack_timeout_ms, uint32_t read_type,
                        uint8_t* data, uint32_t data_len) {
  world& w = g();
  w.check_time_limit();
  call_trace t(w, "I2C_Read", [&] {
    return join({hex(control, control_len, kFtcMaxControlBytes), num(control_len), num(control_ack),
                 num(control_ack_timeout_ms), num(read_type), num(data_len)});
  });
  if (w.injected_failure()) return t.done(w.knobs.fail_status);
  channel* c = w.open_channel(handle);
  if (c == nullptr) return t.done(FTC_INVALID_HANDLE);
  if (const FTC_STATUS s = ftci2c_check_I2C_Read(handle, control, control_len, control_ack,
                                                 control_ack_timeout_ms, read_type, data, data_len);
      s != FTC_OK) {
    return t.done(s);
  }
  if (!w.addressed(*c, control[0], true)) return t.done(FTC_CONTROL_NOT_ACKNOWLEDGED);
  // Taken once, so all bytes of the transfer belong to the same moment.
  const uint64_t now = w.now_us();
  // With control bytes 65 10 and data_len 3, registers 0x10 to 0x12 are read and the pointer is
  // left at 0x13, where a read with only the address byte goes on. reg has 8 bits, so 0xff is
  // followed by 0x00.
  uint8_t reg = control_len >= 2 ? control[1] : c->sensor_pointer;
  // Further control bytes are written even in a read and move the register on before the first
  // byte is read.
  for (uint32_t i = 2; i < control_len; ++i) c->sensor->write_byte(reg++, control[i], now);
  for (uint32_t i = 0; i < data_len; ++i) data[i] = c->sensor->read_byte(reg++, now);
  c->sensor_pointer = reg;
  return t.done(FTC_OK, [&] { return hex(data, data_len, kFtcMaxDataBytes); });
}

FTC_STATUS sim_I2C_Write(FTC_HANDLE handle, const uint8_t* control, uint32_t control_len,
                         uint32_t control_ack, uint32_t control_ack_timeout_ms, uint32_t stop,
                         uint32_t write_type, const uint8_t* data, uint32_t data_len,
                         uint32_t data_ack, uint32_t data_ack_timeout_ms,
                         const ftc_page_write* pages) {
  world& w = g();
  w.check_time_limit();
  call_trace t(w, "I2C_Write", [&] {
    return join({hex(control, control_len, kFtcMaxControlBytes), num(control_len), num(control_ack),
                 num(control_ack_timeout_ms), num(stop), num(write_type),
                 hex(data, data_len, kFtcMaxDataBytes), num(data_len), num(data_ack),
                 num(data_ack_timeout_ms), words(pages)});
  });
  if (w.injected_failure()) return t.done(w.knobs.fail_status);
  channel* c = w.open_channel(handle);
  if (c == nullptr) return t.done(FTC_INVALID_HANDLE);
  if (const FTC_STATUS s = ftci2c_check_I2C_Write(handle, control, control_len, control_ack,
                                                  control_ack_timeout_ms, stop, write_type, data,
                                                  data_len, data_ack, data_ack_timeout_ms, pages);
      s != FTC_OK) {
    return t.done(s);
  }
  const bool has_data = write_type != 0;
  if (!w.addressed(*c, control[0], false)) return t.done(FTC_CONTROL_NOT_ACKNOWLEDGED);
  const uint64_t now = w.now_us();
  uint8_t reg = control_len >= 2 ? control[1] : c->sensor_pointer;
  for (uint32_t i = 2; i < control_len; ++i) c->sensor->write_byte(reg++, control[i], now);
  // With write_type 0 the data buffer is not touched. Control bytes 64 40 alone then only set the
  // pointer to 0x40, which a later read without a register byte starts from.
  if (has_data) {
    for (uint32_t i = 0; i < data_len; ++i) c->sensor->write_byte(reg++, data[i], now);
  }
  c->sensor_pointer = reg;
  return t.done(FTC_OK);
}

FTC_STATUS sim_I2C_Close(FTC_HANDLE handle) {
  world& w = g();
  w.check_time_limit();
  call_trace t(w, "I2C_Close");
  if (w.injected_failure()) return t.done(w.knobs.fail_status);
  // A second close finds the channel no longer open and gets FTC_INVALID_HANDLE.
  channel* c = w.open_channel(handle);
  if (c == nullptr) return t.done(FTC_INVALID_HANDLE);
  if (const FTC_STATUS s = ftci2c_check_I2C_Close(handle); s != FTC_OK) return t.done(s);
  c->open = false;  // the pins, and so the sensor's lines, stay as they are
  return t.done(FTC_OK);
}

// Takes no handle, so it works with no channel open, yet it counts towards the injected failure
// like the others.
FTC_STATUS sim_I2C_GetErrorCodeString(const char* language, FTC_STATUS status, char* text,
                                      uint32_t text_size) {
  world& w = g();
  w.check_time_limit();
  call_trace t(w, "I2C_GetErrorCodeString", [&] {
    return join({quoted(language), num(status), num(text_size)});
  });
  if (w.injected_failure()) return t.done(w.knobs.fail_status);
  if (const FTC_STATUS s = ftci2c_check_I2C_GetErrorCodeString(language, status, text, text_size);
      s != FTC_OK) {
    return t.done(s);
  }
  // The lookup has a status of its own, passed on as it is; the text is traced only if that status
  // is FTC_OK.
  const FTC_STATUS r = ftc_error_code_string(language, status, text, text_size);
  return t.done(r, [&] { return quoted(text); });
}
