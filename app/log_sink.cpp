#include "log_sink.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "param_table.h"
#include "quote.h"
#include "replay_text.h"
#include "utc_time.h"

#ifdef _WIN32
#include <io.h>
#define KESTO_O_BINARY O_BINARY
#define KESTO_O_NONBLOCK 0
#else
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#define KESTO_O_BINARY 0
#define KESTO_O_NONBLOCK O_NONBLOCK
#endif

namespace {

std::string reason_of(int err) { return std::strerror(err); }

#ifdef _WIN32
void set_blocking(int) {}
bool cut_back(int fd, off_t size) { return _chsize(fd, static_cast<long>(size)) == 0; }
#else
void set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}
bool cut_back(int fd, off_t size) { return ::ftruncate(fd, size) == 0; }
#endif

// "%.9g" of a float (reads back to the same float); non-finite values as nan, inf, -inf.
std::string float_text(float v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char text[kReplayNumberMax];
  return std::string(text, format_replay_float(text, v));
}

// ---- JSON Lines text ----
// The lines are put together as text, the way the CSV's rows are: numbers in the CSV's
// words, and only strings through the JSON library, which escapes them.

// A float as a JSON number in the CSV's "%.9g" (reads back to the same float); null
// when not finite, which JSON cannot say.
void append_json_float(std::string* out, float v) {
  if (!std::isfinite(v)) {
    out->append("null");
    return;
  }
  char text[kReplayNumberMax];
  out->append(text, format_replay_float(text, v));
}

// A JSON string; invalid UTF-8 (a file name) is replaced, never a reason to lose the line.
void append_json_string(std::string* out, const std::string& v) {
  out->append(nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// "KEY": for the members after the first of an object.
void append_key(std::string* out, const char* key) { out->append(",\"").append(key).append("\":"); }

std::string coeff_text(const run_metadata& m) {
  std::string s;
  char b[8];
  for (std::size_t i = 0; i < m.coeff.size(); ++i) {
    std::snprintf(b, sizeof b, "%s0x%02x", i == 0 ? "" : " ", m.coeff[i]);
    s += b;
  }
  return s;
}

// The parameters object of the start line: {"tvoc":{"scale":...},"eco2":{...},...}, each
// group the names' prefix, floats as the CSV writes them, whole numbers as integers.
std::string parameters_json(const eval_params& p) {
  std::string j;
  std::string group;
  for (std::size_t i = 0; i < kParamCount; ++i) {
    const std::string name = kParamNames[i];
    const std::size_t dot = name.find('.');
    if (name.substr(0, dot) != group) {
      j += group.empty() ? "{" : "},";
      group = name.substr(0, dot);
      append_json_string(&j, group);
      j += ":{";
    } else {
      j += ',';
    }
    append_json_string(&j, name.substr(dot + 1));
    j += ':';
    j += param_text(p, i);
  }
  j += "}}";
  return j;
}

}  // namespace

namespace {

bool stdout_was_closed = false;

// The longest first line read to recognise a log (a CSV log's is short, a JSON Lines
// start line well below it).
constexpr std::size_t kFirstLineMax = 64 * 1024;

bool read_at(int fd, char* buf, std::size_t n, int64_t at, std::size_t* got) {
#ifdef _WIN32
  if (_lseeki64(fd, at, SEEK_SET) < 0) return false;
#else
  if (::lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0) return false;
#endif
  *got = 0;
  while (*got < n) {
    const auto r = ::read(fd, buf + *got, static_cast<unsigned>(n - *got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    *got += static_cast<std::size_t>(r);
  }
  return true;
}

// Whether `first` (a file's first line, or its start) begins a log of `format` of this
// program; otherwise what it is, for the refusal.
std::string not_a_log(std::string_view first, log_format format) {
  const std::string_view csv_start = "# program: kesto-";
  const bool csv = first.substr(0, csv_start.size()) == csv_start;
  bool jsonl = false;
  if (!first.empty() && first.front() == '{') {
    const auto j = nlohmann::json::parse(first, nullptr, false);
    jsonl = j.is_object() && j.value("type", "") == "start" &&
            j.value("program", "").rfind("kesto-", 0) == 0;
  }
  if (format == log_format::csv ? csv : jsonl) return {};
  if (csv) return "a CSV log, not a JSON Lines log";
  if (jsonl) return "a JSON Lines log, not a CSV log";
  return std::string("not a ") + (format == log_format::csv ? "CSV" : "JSON Lines") +
         " log of this program (its first line is " + quote_input(first) + ")";
}

// For --append onto the regular file open at `fd` (size `size`): refuses a file that is
// not a log of `format` (the reason, the file untouched); otherwise removes an
// unterminated last line and says so in *warning.
std::string prepare_append(int fd, int64_t size, log_format format, const std::string& path,
                           std::string* warning) {
  if (size == 0) return {};
  std::string head(static_cast<std::size_t>(std::min<int64_t>(size, kFirstLineMax)), '\0');
  std::size_t got = 0;
  if (!read_at(fd, head.data(), head.size(), 0, &got)) return reason_of(errno);
  head.resize(got);
  const std::size_t end = head.find('\n');
  if (std::string why = not_a_log(std::string_view(head).substr(0, end), format); !why.empty())
    return why;
  // Back from the end to the last line end: what follows it is a line a run that was cut
  // off left half written, which must not run into the next run's metadata.
  char last = '\n';
  if (!read_at(fd, &last, 1, size - 1, &got) || got != 1) return reason_of(errno);
  if (last == '\n') return {};
  int64_t keep = 0;
  char block[4096];
  for (int64_t at = size; at > 0;) {
    const int64_t from = std::max<int64_t>(0, at - static_cast<int64_t>(sizeof block));
    if (!read_at(fd, block, static_cast<std::size_t>(at - from), from, &got))
      return reason_of(errno);
    const void* nl = nullptr;
    for (std::size_t i = got; i > 0; --i) {
      if (block[i - 1] == '\n') {
        nl = block + i - 1;
        break;
      }
    }
    if (nl != nullptr) {
      keep = from + (static_cast<const char*>(nl) - block) + 1;
      break;
    }
    at = from;
  }
#ifdef _WIN32
  if (_chsize_s(fd, keep) != 0) return reason_of(errno);
#else
  if (::ftruncate(fd, static_cast<off_t>(keep)) != 0) return reason_of(errno);
#endif
  *warning = escape_controls(path) + ": removed an unterminated last line (" +
             std::to_string(size - keep) +
             " bytes, left by a run that was cut off) before appending";
  return {};
}

}  // namespace

void protect_standard_streams() {
#ifndef _WIN32
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (fd == 1) stdout_was_closed = true;
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
#endif
}

bool names_standard_output(const std::string& path) {
  return path == "-" || path == "/dev/stdout" || path == "/dev/fd/1" || path == "/proc/self/fd/1";
}

std::unique_ptr<log_file> log_file::open(const std::string& path, log_format format, bool append,
                                         std::string* error, std::string* warning) {
  if (names_standard_output(path)) {
    std::fflush(stdout);
    if (stdout_was_closed) {
      *error = "standard output is closed";
      return nullptr;
    }
    const int fd = ::dup(1);
    if (fd < 0) {
      *error = "standard output: " + reason_of(errno);
      return nullptr;
    }
    auto file = std::unique_ptr<log_file>(new log_file(fd, "standard output", true));
    file->stdout_ = true;
    return file;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      if (!append) {
        *error = path + ": exists; use --append to add to it";
        return nullptr;
      }
      const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | KESTO_O_BINARY);
      if (fd < 0) {
        *error = path + ": " + reason_of(errno);
        return nullptr;
      }
      struct stat now {};
      if (::fstat(fd, &now) != 0) {
        *error = path + ": " + reason_of(errno);
        ::close(fd);
        return nullptr;
      }
      if (const std::string why = prepare_append(fd, now.st_size, format, path, warning);
          !why.empty()) {
        *error = path + ": " + why;
        ::close(fd);
        return nullptr;
      }
      const bool empty = ::fstat(fd, &now) == 0 && now.st_size == 0;
      return std::unique_ptr<log_file>(new log_file(fd, path, empty));
    }
    if (S_ISDIR(st.st_mode)) {
      *error = path + ": " + reason_of(EISDIR);
      return nullptr;
    }
    // A character device, a pipe: written as a stream. A FIFO that nobody reads would
    // block the open until someone does: refused instead.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | KESTO_O_NONBLOCK | KESTO_O_BINARY);
    if (fd < 0) {
      *error = path + ": " +
               (errno == ENXIO && S_ISFIFO(st.st_mode) ? std::string("a FIFO with no reader")
                                                       : reason_of(errno));
      return nullptr;
    }
    // The writes themselves may block: they are made by the log's own writer thread.
    set_blocking(fd);
    return std::unique_ptr<log_file>(new log_file(fd, path, true));
  }
#ifndef _WIN32
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char target[4096];
    const auto n = ::readlink(path.c_str(), target, sizeof target - 1);
    const std::string to = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
    *error = path + ": a symbolic link to " + (to.empty() ? "a file" : to) +
             ", which does not exist; create it or name another file";
    return nullptr;
  }
#endif
  // O_EXCL: a file that appears between the test and the open is never overwritten.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | KESTO_O_BINARY, 0666);
  if (fd < 0) {
    *error =
        path + ": " +
        (errno == EEXIST ? std::string("exists; use --append to add to it") : reason_of(errno));
    return nullptr;
  }
  return std::unique_ptr<log_file>(new log_file(fd, path, true, true));
}

bool takes_writes_at_once(int fd) {
#ifdef __linux__
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISCHR(st.st_mode)) {
    static const dev_t null_device = [] {
      struct stat null {};
      return ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) ? null.st_rdev : dev_t{0};
    }();
    return null_device != 0 && st.st_rdev == null_device;
  }
  if (!S_ISREG(st.st_mode)) return false;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  // Local file systems only; anything else (NFS, SMB, FUSE, ...) keeps its thread.
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
    case 0x858458F6UL:  // ramfs
    case 0x794C7630UL:  // overlayfs
    case 0xF2F52010UL:  // f2fs
    case 0x2FC12FC1UL:  // zfs
    case 0x4D44UL:      // vfat, msdos
    case 0x2011BAB0UL:  // exfat
      return true;
    default:
      return false;
  }
#else
  (void)fd;
  return false;
#endif
}

log_file::log_file(int fd, std::string name, bool starts_empty, bool created)
    : fd_(fd), name_(std::move(name)), starts_empty_(starts_empty), created_(created) {
  struct stat st {};
  regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  at_once_ = takes_writes_at_once(fd_);
}

log_file::~log_file() {
  ::close(fd_);
  if (created_ && !written_) std::remove(name_.c_str());
}

bool log_file::write(std::string_view text) {
  if (failed_) return false;
  written_ = true;
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd_, text.data() + done, static_cast<unsigned>(text.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      reader_gone_ = n < 0 && errno == EPIPE && stdout_;
      error_ = name_ + ": " + reason_of(n < 0 ? errno : EIO);
      // A full disk, a file-size limit: what was written of the torn line goes, so the
      // file ends with its last whole line.
      // Appends go to the end, so the text began `done` bytes before the end it has now:
      // found out only here, a row costs its write and nothing else.
      struct stat now {};
      if (regular_ && done > 0 && ::fstat(fd_, &now) == 0) {
        const std::size_t whole = text.substr(0, done).rfind('\n');
        const std::size_t keep = whole == std::string_view::npos ? 0 : whole + 1;
        const off_t start = now.st_size - static_cast<off_t>(done);
        if (keep < done && !cut_back(fd_, start + static_cast<off_t>(keep)))
          error_ += " (and the torn line could not be removed: " + reason_of(errno) + ")";
      }
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string format_log_float(float v) { return float_text(v); }

namespace {

constexpr int64_t kDayMs = 86400000;
constexpr std::string_view kDateConversions = "YymdjUWwaAbB%";

int64_t utc_day(int64_t utc_ms) { return utc_ms / kDayMs - (utc_ms % kDayMs < 0 ? 1 : 0); }

}  // namespace

bool is_log_pattern(const std::string& path) {
  return path != "-" && path.find('%') != std::string::npos;
}

std::string check_log_pattern(const std::string& path) {
  if (!is_log_pattern(path)) return {};
  for (std::size_t at = path.find('%'); at != std::string::npos; at = path.find('%', at + 2)) {
    if (at + 1 >= path.size()) return "a '%' at the end of the name";
    if (kDateConversions.find(path[at + 1]) == std::string_view::npos) {
      return std::string("%") + path[at + 1] +
             ": a daily log's name takes only the date (%Y %y %m %d %j %U %W %w %a %A %b %B %%)";
    }
  }
  return {};
}

std::string log_file_name(const std::string& pattern, int64_t utc_ms) {
  // The broken-down UTC date built here rather than by gmtime, which Windows lacks under
  // that name and which is not thread-safe.
  const int64_t day = utc_day(utc_ms);
  const utc_detail::civil c = utc_detail::civil_from_days(day);
  std::tm tm{};
  tm.tm_year = static_cast<int>(c.y - 1900);
  tm.tm_mon = static_cast<int>(c.m) - 1;
  tm.tm_mday = static_cast<int>(c.d);
  tm.tm_wday = static_cast<int>((day % 7 + 11) % 7);  // 1970-01-01 was a Thursday
  tm.tm_yday = static_cast<int>(day - utc_detail::days_from_civil(c.y, 1, 1));
  // Each conversion of the date is at most a month's name; a name of 4 KiB is plenty.
  std::string name(pattern.size() * 16 + 64, '\0');
  const std::size_t n = std::strftime(name.data(), name.size(), pattern.c_str(), &tm);
  name.resize(n);
  return name;
}

file_log::file_log(std::unique_ptr<log_file> file, log_rotation rotation)
    : file_(std::move(file)), rotation_(std::move(rotation)), day_(utc_day(rotation_.opened_ms)) {}

bool file_log::follow_day(int64_t utc_ms) {
  // Only forward: a wall clock set back over midnight goes on in the current file.
  if (rotation_.pattern.empty() || utc_day(utc_ms) <= day_) return true;
  day_ = utc_day(utc_ms);
  const std::string name = log_file_name(rotation_.pattern, utc_ms);
  if (name == file_->name()) return true;  // a pattern of the month or the year
  std::string warning;
  auto next = log_file::open(name, rotation_.format, rotation_.append, &error_, &warning);
  if (next == nullptr) return false;
  if (!warning.empty() && rotation_.warn) rotation_.warn(warning);
  if (!write_rotated()) return false;
  file_ = std::move(next);
  return start(meta_);
}

std::string format_product(uint16_t product_id) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%04x", product_id);
  return b;
}

std::string format_state_origin(const state_origin& s) {
  if (s.file.empty()) return "none";
  if (!s.restored) return "fresh";
  return "restored from " + escape_controls(s.file) + " saved " + format_utc_ms(s.saved_ms) +
         " after " + std::to_string(s.samples) + " samples";
}

namespace {

// "%.9g" as float_text writes it, at `p`.
char* put_float(char* p, float v) {
  if (std::isinf(v)) {
    const std::string_view t = v < 0 ? "-inf" : "inf";
    return std::copy(t.begin(), t.end(), p);
  }
  return format_replay_float(p, v);  // "nan" whatever the sign, as float_text
}

// Room for the longest row: the time (24, or format_utc_ms's text of a far year), the
// number (20), five floats, two integers, the flags and the separators.
constexpr std::size_t kCsvRowMax = 64 + 20 + 5 * (1 + kReplayNumberMax) + 2 * 12 + 8;

// The CSV row of `s` and its line end at `p` (without `with_time`, its time field
// empty); returns the end.
char* put_csv_line(char* p, const sample& s, bool with_time = true) {
  if (with_time) p = write_utc_ms(p, s.time_ms);
  *p++ = ',';
  p = std::to_chars(p, p + 20, s.number).ptr;
  for (const float v : {s.rmox, s.r_cda, s.tvoc}) {
    *p++ = ',';
    p = put_float(p, v);
  }
  *p++ = ',';
  p = std::to_chars(p, p + 4, static_cast<int>(s.iaq)).ptr;
  *p++ = ',';
  p = put_float(p, s.eco2);
  *p++ = ',';
  p = std::to_chars(p, p + 12, s.odor).ptr;
  *p++ = ',';
  *p++ = s.warmup ? '1' : '0';
  *p++ = '\n';
  return p;
}

}  // namespace

std::string csv_row(const sample& s) {
  char line[kCsvRowMax];
  const char* end = put_csv_line(line, s);
  return std::string(line, static_cast<std::size_t>(end - line - 1));
}

void append_csv_row(std::string* out, const sample& s, bool with_time) {
  char line[kCsvRowMax];
  const char* end = put_csv_line(line, s, with_time);
  out->append(line, static_cast<std::size_t>(end - line));
}

std::string csv_start_text(const run_metadata& m, bool with_header) {
  std::string t;
  // Names from outside (the device's, a file's) with their control characters escaped:
  // a line feed in one must not end the comment and start a row.
  t += "# program: " + m.program + " " + m.version + "\n";
  if (!m.input.empty()) t += "# input: " + escape_controls(m.input) + "\n";
  if (m.has_source) {
    t += "# start: " + format_utc_ms(m.start_ms) + "\n";
    t += "# bridge: \"" + escape_controls(m.bridge_name) + "\" location " +
         std::to_string(m.location_id) + " channel " + escape_controls(m.channel) + "\n";
    t += "# product: " + format_product(m.product_id) + "\n";
    t += "# coefficients: " + coeff_text(m) + "\n";
  }
  t += "# parameters: " + params_text(m.params) + "\n";
  t += "# sample_period_s: " + float_text(m.sample_period_s) + "\n";
  t += "# state: " + format_state_origin(m.state) + "\n";
  if (m.state.restored && !m.state.values.empty()) {
    t += "# restored:";
    for (const auto& [name, value] : m.state.values) t += " " + name + "=" + value;
    t += "\n";
  }
  if (with_header) t += "time,sample,rmox,r_cda,tvoc,iaq,eco2,odor,warmup\n";
  return t;
}

std::string csv_stop_text(const run_stop& stop) {
  return "# stop: " + stop.reason + " exit_status=" + std::to_string(stop.exit_status) + "\n";
}

bool csv_log::start(const run_metadata& m) {
  keep(m);
  return file_->write(csv_start_text(m, file_->starts_empty()));
}

// One row, one write, from a buffer on the stack: nothing allocated per sample.
bool csv_log::write(const sample& s) {
  if (!follow_day(s.time_ms)) return false;
  char line[kCsvRowMax];
  const char* end = put_csv_line(line, s);
  return file_->write(std::string_view(line, static_cast<std::size_t>(end - line)));
}

bool csv_log::write_rotated() { return file_->write("# stop: rotated\n"); }

bool csv_log::stop(const run_stop& stop) { return file_->write(csv_stop_text(stop)); }

std::string jsonl_start_text(const run_metadata& m) {
  std::string j = "{\"type\":\"start\"";
  append_key(&j, "program");
  append_json_string(&j, m.program);
  append_key(&j, "version");
  append_json_string(&j, m.version);
  if (!m.input.empty()) {
    append_key(&j, "input");
    append_json_string(&j, m.input);
  }
  if (m.has_source) {
    append_key(&j, "start");
    append_json_string(&j, format_utc_ms(m.start_ms));
    append_key(&j, "bridge");
    j += "{\"name\":";
    append_json_string(&j, m.bridge_name);
    append_key(&j, "location");
    j += std::to_string(m.location_id);
    append_key(&j, "channel");
    append_json_string(&j, m.channel);
    j += '}';
    append_key(&j, "product");
    append_json_string(&j, format_product(m.product_id));
    append_key(&j, "coefficients");
    for (std::size_t i = 0; i < m.coeff.size(); ++i) {
      j += i == 0 ? '[' : ',';
      j += std::to_string(m.coeff[i]);
    }
    j += ']';
  }
  append_key(&j, "parameters");
  j += parameters_json(m.params);
  append_key(&j, "sample_period_s");
  append_json_float(&j, m.sample_period_s);
  append_key(&j, "state");
  if (m.state.file.empty()) {
    j += "null";
  } else {
    j += "{\"file\":";
    append_json_string(&j, m.state.file);
    append_key(&j, "restored");
    j += m.state.restored ? "true" : "false";
    if (m.state.restored) {
      append_key(&j, "saved");
      append_json_string(&j, format_utc_ms(m.state.saved_ms));
      append_key(&j, "samples");
      j += std::to_string(m.state.samples);
      // The numbers as the state file writes them are JSON numbers already.
      append_key(&j, "values");
      char sep = '{';
      for (const auto& [name, value] : m.state.values) {
        j += sep;
        sep = ',';
        append_json_string(&j, name);
        j += ':';
        j += value;
      }
      j += m.state.values.empty() ? "{}" : "}";
    }
    j += '}';
  }
  j += '}';
  return j;
}

namespace {

char* put_text(char* p, std::string_view t) { return std::copy(t.begin(), t.end(), p); }

// A float as a JSON number in the CSV's "%.9g"; null when not finite, which JSON cannot say.
char* put_json_float(char* p, float v) {
  return std::isfinite(v) ? format_replay_float(p, v) : put_text(p, "null");
}

// Room for a sample's line: its keys and punctuation (under 128), the time, the number,
// four floats and two integers.
constexpr std::size_t kJsonlSampleMax = 128 + 64 + 20 + 4 * kReplayNumberMax + 2 * 12;

}  // namespace

// Put together on the stack, as the CSV's row: this runs for every sample of a log and
// of the HTTP API.
void append_jsonl_sample(std::string* out, const sample& s, bool with_time) {
  char line[kJsonlSampleMax];
  char* p = put_text(line, "{\"type\":\"sample\",\"time\":");
  if (with_time) {
    *p++ = '"';
    p = write_utc_ms(p, s.time_ms);  // digits and punctuation only: nothing to escape
    *p++ = '"';
  } else {
    p = put_text(p, "null");
  }
  p = put_text(p, ",\"sample\":");
  p = std::to_chars(p, p + 20, s.number).ptr;
  p = put_text(p, ",\"rmox\":");
  p = put_json_float(p, s.rmox);
  p = put_text(p, ",\"r_cda\":");
  p = put_json_float(p, s.r_cda);
  p = put_text(p, ",\"tvoc\":");
  p = put_json_float(p, s.tvoc);
  p = put_text(p, ",\"iaq\":");
  p = std::to_chars(p, p + 4, static_cast<int>(s.iaq)).ptr;
  p = put_text(p, ",\"eco2\":");
  p = put_json_float(p, s.eco2);
  p = put_text(p, ",\"odor\":");
  p = std::to_chars(p, p + 12, s.odor).ptr;
  p = put_text(p, s.warmup ? ",\"warmup\":true}" : ",\"warmup\":false}");
  out->append(line, static_cast<std::size_t>(p - line));
}

std::string jsonl_sample_text(const sample& s) {
  std::string j;
  append_jsonl_sample(&j, s);
  return j;
}

std::string jsonl_stop_text(const run_stop& stop) {
  std::string j = "{\"type\":\"stop\"";
  append_key(&j, "reason");
  append_json_string(&j, stop.reason);
  append_key(&j, "exit_status");
  j += std::to_string(stop.exit_status) + "}";
  return j;
}

bool jsonl_log::start(const run_metadata& m) {
  keep(m);
  return file_->write(jsonl_start_text(m) + "\n");
}

// One line per row, without a document: this runs for every sample of a month-long log.
bool jsonl_log::write(const sample& s) {
  if (!follow_day(s.time_ms)) return false;
  line_.clear();
  append_jsonl_sample(&line_, s);
  line_ += '\n';
  return file_->write(line_);
}

// A rotation ends the file, not the run: the stop has no exit status.
bool jsonl_log::write_rotated() {
  return file_->write(R"({"type":"stop","reason":"rotated"})"
                      "\n");
}

bool jsonl_log::stop(const run_stop& stop) { return file_->write(jsonl_stop_text(stop) + "\n"); }
