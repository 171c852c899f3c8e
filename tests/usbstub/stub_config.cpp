/*
 * Turns the KESTO_USB_* variables into a stub_config, stopping at the first bad value and
 * returning that variable's name with a reason. The chip list is parsed before the denied and
 * claimed lists, because those only set flags on chips already listed. An empty optional means
 * success from parse_path, mark and parse_stub_config, but failure from number.
 */
#include "stub_config.h"

#include <charconv>
#include <cstdio>

namespace {

// Empty pieces are kept, so there is one piece more than there are separators: "2-1," gives "2-1"
// and "", and parse_path then refuses the "". Empty text gives one empty piece, so callers for
// whom empty means none must test for it first.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(sep, from);
    parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

// A decimal number in [lo, hi] and nothing else.
std::optional<uint64_t> number(const std::string& text, uint64_t lo, uint64_t hi) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, v);
  // from_chars stops at the first character that is not a digit, so "3x" parses as 3 and is
  // refused only by p != end. A sign or a leading space fails through ec, as does a value too
  // large for 64 bits.
  if (text.empty() || ec != std::errc() || p != end || v < lo || v > hi) return std::nullopt;
  return v;
}

// "BUS-PORT.PORT...": bus 1..255, one to seven ports of 1..255, as libusb reports them.
std::optional<std::string> parse_path(const std::string& path, stub_chip_config* chip) {
  const std::size_t dash = path.find('-');
  if (dash == std::string::npos) return "\"" + path + "\" is not BUS-PORT[.PORT...]";
  const auto bus = number(path.substr(0, dash), 1, 255);
  if (!bus) return "bus of \"" + path + "\" is not a number from 1 to 255";
  chip->bus = static_cast<uint8_t>(*bus);
  // The result is never empty: "2-" yields one empty port, which number refuses in the loop.
  const std::vector<std::string> ports = split(path.substr(dash + 1), '.');
  if (ports.size() > 7) return "\"" + path + "\" has more than 7 ports";
  for (const std::string& p : ports) {
    const auto port = number(p, 1, 255);
    if (!port) return "port \"" + p + "\" of \"" + path + "\" is not a number from 1 to 255";
    chip->ports.push_back(static_cast<uint8_t>(*port));
  }
  chip->path = path;
  return std::nullopt;
}

// Marks the chips a path list names; each must be one of the chips.
std::optional<std::string> mark(const char* value, std::vector<stub_chip_config>& chips,
                                bool stub_chip_config::*flag) {
  // Without this, split would yield an empty path and an empty list would be refused as an unknown
  // chip.
  if (value == nullptr || *value == '\0') return std::nullopt;
  for (const std::string& path : split(value, ',')) {
    bool found = false;
    for (stub_chip_config& c : chips) {
      if (c.path == path) {
        c.*flag = true;
        found = true;
      }
    }
    if (!found) return "\"" + path + "\" is not in KESTO_USB_CHIPS";
  }
  return std::nullopt;
}

}  // namespace

std::string default_serial(std::size_t index) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "KT%06zu", index + 1);
  return buf;
}

// On an error, `out` keeps whatever was parsed before it, so use it only when nothing is returned.
std::optional<stub_config_error> parse_stub_config(stub_lookup_fn lookup, void* context,
                                                   stub_config* out) {
  *out = stub_config{};
  const char* chips = lookup("KESTO_USB_CHIPS", context);
  const std::string chips_text = chips == nullptr ? "2-1" : chips;
  if (!chips_text.empty()) {
    for (const std::string& entry : split(chips_text, ',')) {
      stub_chip_config chip;
      const std::size_t eq = entry.find('=');
      // With no '=', eq is npos and substr takes the whole entry.
      if (const auto err = parse_path(entry.substr(0, eq), &chip)) {
        return stub_config_error{"KESTO_USB_CHIPS", *err};
      }
      if (eq == std::string::npos) {
        // The chip is not yet in the list, so the size is its own index: in "2-1=X,3-1" the second
        // chip gets KT000002.
        chip.serial = default_serial(out->chips.size());
      } else if (eq + 1 < entry.size()) {
        chip.serial = entry.substr(eq + 1);
      }
      for (const stub_chip_config& other : out->chips) {
        if (other.path == chip.path) {
          return stub_config_error{"KESTO_USB_CHIPS", "\"" + chip.path + "\" is listed twice"};
        }
      }
      out->chips.push_back(std::move(chip));
    }
  }
  if (const auto err =
          mark(lookup("KESTO_USB_DENIED", context), out->chips, &stub_chip_config::denied)) {
    return stub_config_error{"KESTO_USB_DENIED", *err};
  }
  if (const auto err =
          mark(lookup("KESTO_USB_CLAIMED", context), out->chips, &stub_chip_config::claimed)) {
    return stub_config_error{"KESTO_USB_CLAIMED", *err};
  }
  if (const char* n = lookup("KESTO_USB_UNPLUG_AFTER", context)) {
    const auto v = number(n, 0, UINT32_MAX);
    if (!v) return stub_config_error{"KESTO_USB_UNPLUG_AFTER", "not a count"};
    // Zero is valid here: the first bulk write then unplugs the chip.
    out->unplug_after = *v;
  }
  if (const char* n = lookup("KESTO_USB_FAIL_WRITE", context)) {
    const auto v = number(n, 1, UINT32_MAX);
    if (!v) return stub_config_error{"KESTO_USB_FAIL_WRITE", "not a count from 1"};
    out->fail_write = *v;
  }
  if (const char* d = lookup("KESTO_USB_LOCK_DIR", context)) out->lock_dir = d;
  if (const char* f = lookup("KESTO_USB_LOG", context)) out->log_file = f;
  return std::nullopt;
}
