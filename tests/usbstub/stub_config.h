// The USB world the libusb stand-in presents, from environment variables:
//
//   KESTO_USB_CHIPS=PATH[=SERIAL],...  the FT2232H chips, each at a bus and port path as
//                                      Linux names it ("2-1" is bus 2, port 1; "1-4.2" is
//                                      port 2 of a hub on port 4 of bus 1). Default "2-1",
//                                      whose channel A gets location ID 0x211. Empty: none.
//                                      "=SERIAL" sets the serial string; "=" alone leaves
//                                      the chip without one, as an unprogrammed chip is.
//   KESTO_USB_DENIED=PATH,...          opening these chips fails for want of permission
//   KESTO_USB_CLAIMED=PATH,...         another process holds both interfaces of these chips
//   KESTO_USB_UNPLUG_AFTER=N           the chip meeting the (N+1)-th bulk write of the
//                                      process is unplugged by it
//   KESTO_USB_FAIL_WRITE=N             the N-th bulk write of the process fails with an
//                                      I/O error, nothing of it reaching the chip; the chip
//                                      stays attached
//   KESTO_USB_LOCK_DIR=DIR             interface claims are locks on files in DIR, so that
//                                      processes sharing DIR see each other's claims
//   KESTO_USB_LOG=FILE                 one line per USB operation, appended
//
// Parsing is a pure function of a getenv-like lookup, for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct stub_chip_config {
  std::string path;  // "BUS-PORT.PORT..."
  uint8_t bus = 0;
  std::vector<uint8_t> ports;
  std::optional<std::string> serial;
  bool denied = false;
  bool claimed = false;
};

struct stub_config {
  std::vector<stub_chip_config> chips;
  std::optional<uint64_t> unplug_after;
  std::optional<uint64_t> fail_write;  // 1-based
  std::string lock_dir;
  std::string log_file;
};

struct stub_config_error {
  std::string name;
  std::string reason;
};

using stub_lookup_fn = const char* (*)(const char* name, void* context);

// The default serial string of the chip listed at `index`.
std::string default_serial(std::size_t index);

std::optional<stub_config_error> parse_stub_config(stub_lookup_fn lookup, void* context,
                                                   stub_config* out);
