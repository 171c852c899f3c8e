// Text from outside the program (a file's content, a file name, an argument, the name a
// USB device gives itself) as every tool shows it in its messages and its logs: control
// characters never reach a terminal or split a line, and a message stays short.
//
// The rule: tab, line feed and carriage return as \t, \n and \r; every other C0 control
// character, DEL and the C1 controls (U+0080 to U+009F) as \xHH; a byte that is not part
// of valid UTF-8 as \xHH. Everything else, UTF-8 letters included, stays as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quote_detail {

inline void append_hex_escape(std::string& out, unsigned char c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[c >> 4];
  out += kDigits[c & 0xf];
}

// The length of the valid UTF-8 sequence at the start of `s` (0: not one) and its code
// point.
inline std::size_t utf8_sequence(std::string_view s, uint32_t* cp) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  uint32_t v = 0;
  uint32_t min = 0;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, v = c & 0x1fu, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, v = c & 0x0fu, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, v = c & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0u) != 0x80u) return 0;
    v = (v << 6) | (b(i) & 0x3fu);
  }
  if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *cp = v;
  return n;
}

}  // namespace quote_detail

// `text` with its control characters escaped (the rule above), at its full length: for
// names in logs and messages.
inline std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20 || c == 0x7f) {
        quote_detail::append_hex_escape(out, c);
      } else {
        out += static_cast<char>(c);
      }
      text.remove_prefix(1);
      continue;
    }
    uint32_t cp = 0;
    const std::size_t n = quote_detail::utf8_sequence(text, &cp);
    if (n == 0 || cp <= 0x9f) {
      // Not UTF-8, or a C1 control (two bytes, both shown).
      const std::size_t bytes = n == 0 ? 1 : n;
      for (std::size_t i = 0; i < bytes; ++i)
        quote_detail::append_hex_escape(out, static_cast<unsigned char>(text[i]));
      text.remove_prefix(bytes);
      continue;
    }
    out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

// How much of a value a message repeats.
inline constexpr std::size_t kQuoteMaxBytes = 40;

// A value from outside as a message quotes it: in double quotes, escaped, and cut after
// its first kQuoteMaxBytes bytes (never inside a UTF-8 character) with "..." after it.
inline std::string quote_input(std::string_view text) {
  bool cut = false;
  if (text.size() > kQuoteMaxBytes) {
    std::size_t end = kQuoteMaxBytes;
    // Back up over continuation bytes so that a character is never split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0u) == 0x80u) --end;
    if (end == 0) end = kQuoteMaxBytes;
    text = text.substr(0, end);
    cut = true;
  }
  std::string out = "\"" + escape_controls(text);
  if (cut) out += "...";
  out += '"';
  return out;
}
