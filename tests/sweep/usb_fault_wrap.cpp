// For the USB fault sweep: the program's calls into the real bridge library, wrapped
// at link time (-Wl,--wrap) so that each is traced, and so that one of them meets a USB
// fault in the emulator while it runs.
//   KESTO_SWEEP_USB_TRACE=FILE   one line per call: NAME [ARGS] -> STATUS, with the
//                                arguments as the simulator's trace writes them; a line
//                                "USB fault" follows the call the fault hit
//   KESTO_SWEEP_USB_FAULT=K:MODE the K-th call (1-based) meets MODE on its next USB
//                                operation of that kind: write (the write fails), read
//                                (a read fails), short (its reply is a byte short) or
//                                late (the reply's last byte comes after the deadline);
//                                a fault the call does not reach is withdrawn after it
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ftci2c.h"
#include "ftci2c_args.h"
#include "mpsse_emulator.h"

namespace {

enum class mode { none, write, read, short_reply, late_reply };

struct sweep_state {
  bool ready = false;
  std::FILE* trace = nullptr;
  uint32_t calls = 0;
  uint32_t fault_call = 0;
  mode fault = mode::none;
};

sweep_state& state() {
  static sweep_state s;
  if (!s.ready) {
    s.ready = true;
    if (const char* t = std::getenv("KESTO_SWEEP_USB_TRACE")) s.trace = std::fopen(t, "w");
    if (const char* f = std::getenv("KESTO_SWEEP_USB_FAULT")) {
      char* end = nullptr;
      s.fault_call = static_cast<uint32_t>(std::strtoul(f, &end, 10));
      const std::string m = *end == ':' ? end + 1 : "";
      s.fault = m == "write"   ? mode::write
                : m == "read"  ? mode::read
                : m == "short" ? mode::short_reply
                : m == "late"  ? mode::late_reply
                               : mode::none;
      if (s.fault == mode::none || s.fault_call == 0) {
        std::fprintf(stderr, "KESTO_SWEEP_USB_FAULT: expected K:write|read|short|late\n");
        std::exit(64);
      }
    }
  }
  return s;
}

// Arms the fault when this is its call; returns whether it did.
bool arm() {
  sweep_state& s = state();
  ++s.calls;
  if (s.calls != s.fault_call) return false;
  emulated_bus& bus = test_bus();
  switch (s.fault) {
    case mode::write:
      bus.fail_write = true;
      break;
    case mode::read:
      bus.fail_read = true;
      break;
    case mode::short_reply:
      bus.drop_reply = 1;
      break;
    case mode::late_reply:
      bus.late_reply = 1;
      break;
    case mode::none:
      break;
  }
  return true;
}

// Withdraws a fault the call did not reach; returns whether it was reached.
bool disarm() {
  emulated_bus& bus = test_bus();
  const bool unused = bus.fail_write || bus.fail_read || bus.drop_reply != 0 || bus.late_reply != 0;
  bus.fail_write = false;
  bus.fail_read = false;
  bus.drop_reply = 0;
  bus.late_reply = 0;
  return !unused;
}

void record(const std::string& line, FTC_STATUS status, bool armed) {
  const bool hit = armed && disarm();
  sweep_state& s = state();
  if (s.trace == nullptr) return;
  std::fprintf(s.trace, "%s -> %lu\n", line.c_str(), static_cast<unsigned long>(status));
  if (hit) std::fprintf(s.trace, "USB fault\n");
  std::fflush(s.trace);
}

std::string words(const ftc_pin* pins, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += (i ? "," : "") + std::to_string(pins[i].output) + "," + std::to_string(pins[i].high);
  }
  return s;
}

// One call's trace line: the name and the inputs in the simulator's trace notation (the
// handle and the output pointers left out; a byte buffer as hex, just before its length).
class call_line {
 public:
  explicit call_line(const char* name) : text_(name) {}
  const std::string& text() const { return text_; }

  void put(const char* param, uint32_t v) {
    if (std::strcmp(param, "handle") == 0) return;
    if (buffer_param_ != nullptr) {
      const uint32_t max =
          std::strcmp(buffer_param_, "control") == 0 ? kFtcMaxControlBytes : kFtcMaxDataBytes;
      add(buffer_ == nullptr ? "null" : v == 0 || v > max ? "-" : hex(buffer_, v));
      buffer_param_ = nullptr;
    }
    add(std::to_string(v));
  }
  void put(const char*, uint8_t v) { add(std::to_string(v)); }
  void put(const char*, const char* v) {
    add(v == nullptr ? "null" : "\"" + std::string(v) + "\"");
  }
  void put(const char* param, const uint8_t* v) {
    buffer_param_ = param;
    buffer_ = v;
  }
  void put(const char*, const ftc_low_pins* v) { add(v == nullptr ? "null" : words(v->pin, 4)); }
  void put(const char*, const ftc_high_pins* v) { add(v == nullptr ? "null" : words(v->pin, 8)); }
  void put(const char*, const ftc_page_write* v) {
    add(v == nullptr ? "null"
                     : std::to_string(v->num_pages) + "," + std::to_string(v->bytes_per_page));
  }
  template <typename T>
  void put(const char*, T*) {}  // an output

 private:
  static std::string hex(const uint8_t* b, uint32_t n) {
    std::string s;
    char two[3];
    for (uint32_t i = 0; i < n; ++i) {
      std::snprintf(two, sizeof two, "%02x", b[i]);
      s += two;
    }
    return s;
  }
  void add(const std::string& s) { text_ += ' ' + s; }

  std::string text_;
  const char* buffer_param_ = nullptr;  // a byte buffer waiting for its length
  const uint8_t* buffer_ = nullptr;
};

}  // namespace

// The library as it is (__real_NAME) and the wrapper the linker puts in its place
// (__wrap_NAME, -Wl,--wrap=NAME for every function of the list).
#define KESTO_SWEEP_PUT(type, name) line.put(#name, name)
#define KESTO_FTCI2C_FN(name, result, ...)                                   \
  result real_##name(KESTO_FTCI2C_PARAMS(__VA_ARGS__)) asm("__real_" #name); \
  result wrap_##name(KESTO_FTCI2C_PARAMS(__VA_ARGS__)) asm("__wrap_" #name); \
  result wrap_##name(KESTO_FTCI2C_PARAMS(__VA_ARGS__)) {                     \
    const bool armed = arm();                                                \
    const result r = real_##name(KESTO_FTCI2C_ARGS(__VA_ARGS__));            \
    call_line line(#name);                                                   \
    KESTO_FTCI2C_MAP(KESTO_SWEEP_PUT, __VA_ARGS__);                          \
    record(line.text(), r, armed);                                           \
    return r;                                                                \
  }
#include "ftci2c_functions.h"
