/*
 * Carries what the r_cda, eco2 and odor stages have learned from one run to the next in a small
 * text file of "name = value" lines. One table, kFields, drives both directions, so a saved state
 * and a parsed one go through the same names and types. Loading reads the file, parses it line by
 * line and then tests the values for plausibility; the checks against the sensor, the parameters
 * and the age are separate calls that hand their verdict back as text. Saving formats the record,
 * writes a temporary file beside the target and renames it into place. Temporary and lock files
 * take their names from the path with its links resolved, so runs that reach one state through
 * different links meet at the same lock.
 */
#include "state_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include "param_table.h"
#include "params.h"
#include "quote.h"
#include "utc_time.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The first line of a state file must carry exactly this value. parse_state_text repeats it as a
// literal in its refusal message, so a change here needs one there too.
constexpr std::string_view kFormatName = "kesto-eval state";

// ---- the state variables, named once for writing and reading ---------------------------

// cs_state is kept apart from the other integers: the signal is only ever 0 or 1.
struct on_off {
  // A type of its own around the pointer, so that the visitors in read_field and append_field can
  // tell this variable from a plain integer and accept nothing but 0 and 1.
  int32_t* v;
};
using field_ref = std::variant<uint8_t*, uint32_t*, on_off, uint64_t*, float*, double*>;

// `name` is the key in the file and also what load_state_file compares with the name
// find_implausible reports. `ref` points at the variable inside whichever evaluation_state it is
// given, so one table serves reading and writing.
struct field {
  const char* name;
  field_ref (*ref)(evaluation_state&);
};

// The lambda captures nothing, so it converts to the plain function pointer in `field`. The type
// of `expr` picks the alternative of field_ref, and with it how the value is written, read and
// range-checked.
#define KESTO_FIELD(text, expr)                                 \
  {                                                             \
    text, [](evaluation_state& s) -> field_ref { return expr; } \
  }
// The order here is the order of writing; reading takes the names in any order. parse_state_text
// requires each entry, so a new one makes it refuse files saved without it unless that case is
// allowed for there, as it is for the parameters.
const field kFields[] = {
    KESTO_FIELD("samples", &s.samples),
    KESTO_FIELD("r_cda.r_cda_last", &s.r_cda.r_cda_last),
    KESTO_FIELD("eco2.sample_number", &s.eco2.sample_number),
    KESTO_FIELD("eco2.prev_conc_tvoc_filt[0]", &s.eco2.prev_conc_tvoc_filt[0]),
    KESTO_FIELD("eco2.prev_conc_tvoc_filt[1]", &s.eco2.prev_conc_tvoc_filt[1]),
    KESTO_FIELD("eco2.prev_conc_tvoc_filt[2]", &s.eco2.prev_conc_tvoc_filt[2]),
    KESTO_FIELD("eco2.prev_conc_tvoc_filt[3]", &s.eco2.prev_conc_tvoc_filt[3]),
    KESTO_FIELD("eco2.conc_tvoc_filt", &s.eco2.conc_tvoc_filt),
    KESTO_FIELD("eco2.non_corr_con_tvoc", &s.eco2.non_corr_con_tvoc),
    KESTO_FIELD("eco2.last_estimate", &s.eco2.last_estimate),
    KESTO_FIELD("odor.sample_no", &s.odor.sample_no),
    KESTO_FIELD("odor.conc_mean", &s.odor.conc_mean),
    KESTO_FIELD("odor.cs_state", on_off{&s.odor.cs_state}),
    KESTO_FIELD("odor.control_signal_stop_timer", &s.odor.control_signal_stop_timer),
};
#undef KESTO_FIELD

// The lines before the state variables, in the order they are written.
enum header_line {
  h_format,
  h_version,
  h_program,
  h_product,
  h_coefficients,
  h_saved,
  // format_state writes this line after the state variables, just before the checksum. Its place
  // here only gives it an index in the parser.
  h_parameters,
  h_count
};
// Indexed by header_line, so the names must stay in the order of the enum.
constexpr const char* kHeaderNames[h_count] = {"format",       "version", "program",   "product",
                                               "coefficients", "saved",   "parameters"};
// Header names and state variables share one numbering: 0 to 6 are the seven header lines, 7 to 20
// the fourteen entries of kFields. The parser uses it to spot duplicates and missing names with a
// single array.
constexpr std::size_t kNameCount = h_count + std::size(kFields);

const char* name_at(std::size_t i) {
  return i < h_count ? kHeaderNames[i] : kFields[i - h_count].name;
}

// ---- numbers as text ---------------------------------------------------------------------

// Nine significant digits read back to the same float and seventeen to the same double
// ("%.9g", "%.17g"); to_chars does it exactly and never depends on the locale.
template <typename T>
void append_real(std::string& out, T v) {
  // The longest double in this form, such as -1.2345678901234567e-308, takes 24 characters, so
  // to_chars cannot run out of room and its error code needs no look.
  char text[40];
  const int digits = std::is_same_v<T, float> ? 9 : 17;
  const auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::general, digits);
  out.append(text, r.ptr);
}

template <typename T>
void append_int(std::string& out, T v) {
  // Room for the 20 characters of the longest 64-bit number, sign included.
  char text[24];
  const auto r = std::to_chars(text, text + sizeof text, v);
  out.append(text, r.ptr);
}

void append_hex(std::string& out, unsigned v, int width) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "0x";
  // Takes the digits from the highest of `width` down, so leading zeros are kept: 0x12 with width
  // 4 gives "0x0012". Bits above the width are dropped.
  for (int i = width - 1; i >= 0; --i) out += kDigits[(v >> (4 * i)) & 0xfu];
}

// The coefficient bytes as the file and the messages give them: " 0x12 0x32 ...".
void append_coefficients(std::string& out, const sensor_identity& id) {
  for (uint8_t c : id.coeff) {
    out += ' ';
    append_hex(out, c, 2);
  }
}

// Only for messages: this is how check_state_sensor names the sensor a state was saved for.
std::string identity_text(const sensor_identity& id) {
  std::string t = "product ";
  append_hex(t, id.product_id, 4);
  t += ", coefficients";
  append_coefficients(t, id);
  return t;
}

// CRC-32 (IEEE 802.3, as zlib and the crc32 tool compute it): against a changed digit or
// a lost line, not against a forger.
uint32_t crc32_of(std::string_view data) {
  uint32_t crc = 0xffffffffu;
  for (const char ch : data) {
    crc ^= static_cast<unsigned char>(ch);
    // One bit per round, lowest first. 0u - (crc & 1u) is all ones when the bit shifted out is 1
    // and zero otherwise, so the polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

constexpr std::string_view kChecksumName = "checksum";
constexpr std::string_view kChecksumKind = "crc32 ";

// Returns the full value of the checksum line, with eight lower-case digits whatever the number:
// 0x1a2b becomes "crc32 00001a2b". The parser compares this text as a whole, so its spelling is
// part of the file format.
std::string checksum_text(std::string_view content) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const uint32_t crc = crc32_of(content);
  std::string t(kChecksumKind);
  for (int i = 7; i >= 0; --i) t += kDigits[(crc >> (4 * i)) & 0xfu];
  return t;
}

// A value from the file as a message shows it: the suite's one rule for outside text.
std::string shown(std::string_view v) { return quote_input(v); }

bool read_uint(std::string_view v, uint64_t max, uint64_t* out) {
  // Asking for a leading digit settles the empty value and any sign before from_chars sees them.
  if (v.empty() || v.front() < '0' || v.front() > '9') return false;
  uint64_t x = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), x);
  // The number must fill the whole value, so "12x" is refused, and one too large for 64 bits fails
  // through r.ec. *out is written only on success.
  if (r.ec != std::errc{} || r.ptr != v.data() + v.size() || x > max) return false;
  *out = x;
  return true;
}

// "0x" and one to `width` hex digits.
bool read_hex(std::string_view v, int width, unsigned* out) {
  // Fewer than three characters cannot hold "0x" and a digit. The prefix is checked and removed by
  // hand because from_chars does not accept it in base 16.
  if (v.size() < 3 || v[0] != '0' || (v[1] != 'x' && v[1] != 'X')) return false;
  v.remove_prefix(2);
  // The limit on digits keeps the result within the type the caller casts to: four digits fit the
  // 16-bit product ID, two a coefficient byte.
  if (v.size() > static_cast<std::size_t>(width)) return false;
  unsigned x = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), x, 16);
  if (r.ec != std::errc{} || r.ptr != v.data() + v.size()) return false;
  *out = x;
  return true;
}

std::string_view trim(std::string_view s) {
  // '\r' counts as blank, so a line that ends in "\r\n" still gives a bare value. The checksum is
  // taken over the untrimmed bytes, though, so converting the line ends of a checksummed file
  // changes what it covers.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Returns an empty string on success and otherwise the reason, leaving *p as it was. The range
// comes from the variable's own type: "256" for a uint8_t is refused as not a whole number from 0
// to 255.
template <typename T>
std::string read_integer(std::string_view v, T* p) {
  uint64_t x = 0;
  if (!read_uint(v, std::numeric_limits<T>::max(), &x)) {
    std::string t = shown(v) + " is not a whole number from 0 to ";
    append_int(t, std::numeric_limits<T>::max());
    return t;
  }
  *p = static_cast<T>(x);
  return {};
}

// No state variable can become infinite or NaN: resistances are finite, and the chain
// skips a sample whose figures are not finite before it reaches any state.
template <typename T>
std::string read_real(std::string_view v, T* p) {
  T x = 0;
  // Takes fixed and exponent notation and, like append_real, ignores the locale. A leading '+' is
  // not accepted.
  const auto r = std::from_chars(v.data(), v.data() + v.size(), x, std::chars_format::general);
  // from_chars still consumes the whole text of a well-formed number that does not fit. The test
  // of r.ptr therefore separates "1e400", which is out of range, from "1e400x", which is no
  // number.
  if (r.ec == std::errc::result_out_of_range && r.ptr == v.data() + v.size())
    return shown(v) + " is out of range";
  if (r.ec != std::errc{} || r.ptr != v.data() + v.size()) return shown(v) + " is not a number";
  // from_chars also accepts "inf" and "nan" as numbers, so these have to be turned away here.
  if (!std::isfinite(x)) return shown(v) + " is not a finite number";
  *p = x;
  return {};
}

// Reads one state variable; the reason when it cannot hold `v`.
std::string read_field(const field_ref& ref, std::string_view v) {
  // The alternative held in `ref` selects the reader. Its cases must match those of append_field,
  // or a value written by one would not be read back by the other.
  return std::visit(
      [v](auto p) -> std::string {
        using P = decltype(p);
        if constexpr (std::is_same_v<P, on_off>) {
          // The text itself is compared, so "01" is refused here although read_integer would take
          // it.
          if (v != "0" && v != "1") return shown(v) + " is not 0 or 1";
          *p.v = v == "0" ? 0 : 1;
          return {};
        } else if constexpr (std::is_same_v<P, float*> || std::is_same_v<P, double*>) {
          return read_real(v, p);
        } else {
          return read_integer(v, p);
        }
      },
      ref);
}

void append_field(std::string& out, const field_ref& ref) {
  std::visit(
      [&](auto p) {
        using P = decltype(p);
        if constexpr (std::is_same_v<P, on_off>) {
          append_int(out, *p.v);
        } else if constexpr (std::is_same_v<P, float*> || std::is_same_v<P, double*>) {
          append_real(out, *p);
        } else {
          // A uint8_t also comes out as digits here, because to_chars treats it as an integer and
          // not as a character.
          append_int(out, *p);
        }
      },
      ref);
}

// Lines are counted from 1. A message about something missing passes the line after the last one,
// where it would have stood.
std::string line_error(std::size_t line, const std::string& reason) {
  std::string t = "line ";
  append_int(t, line);
  return t + ": " + reason;
}

// ---- files -----------------------------------------------------------------------------

std::string errno_text(int err) { return std::strerror(err); }

std::string directory_of(const std::string& path) {
#ifdef _WIN32
  const std::size_t slash = path.find_last_of("/\\");
#else
  const std::size_t slash = path.rfind('/');
#endif
  // A bare file name lies in the current directory. The next case keeps the root: "/state" gives
  // "/", where cutting at the slash would leave an empty path.
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

#ifdef _WIN32
using native_stat = struct _stat64;
// Binary mode matters on both opens: in text mode the C runtime would translate line ends, and the
// checksum covers the bytes exactly as format_state produced them.
int native_open_read(const char* p) { return _open(p, _O_RDONLY | _O_BINARY); }
int native_create(const char* p) {
  return _open(p, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}
int native_fstat(int fd, native_stat* st) { return _fstat64(fd, st); }
int native_stat_path(const char* p, native_stat* st) { return _stat64(p, st); }
bool is_regular(const native_stat& st) { return (st.st_mode & _S_IFMT) == _S_IFREG; }
bool is_directory(const native_stat& st) { return (st.st_mode & _S_IFMT) == _S_IFDIR; }
long long native_read(int fd, char* b, std::size_t n) {
  // _read takes an unsigned count and returns an int, so a request is held to 2^30 bytes. A
  // shorter transfer is harmless because the callers loop until they are done.
  return _read(fd, b, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)));
}
long long native_write(int fd, const char* b, std::size_t n) {
  return _write(fd, b, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)));
}
int native_sync(int fd) { return _commit(fd); }
int native_close(int fd) { return _close(fd); }
int native_unlink(const char* p) { return _unlink(p); }
long long process_id() { return _getpid(); }

std::string windows_error_text(DWORD code) {
  char text[256];
  // System messages end in a full stop and a line break. Both are cut off below so that the text
  // can stand inside a longer message.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.')) --n;
  if (n == 0) return "system error " + std::to_string(code);
  return std::string(text, n);
}

// MOVEFILE_WRITE_THROUGH returns once the move is on the disk, which takes the place of
// flushing the directory.
bool replace_file(const std::string& from, const std::string& to, std::string* reason) {
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  *reason = windows_error_text(GetLastError());
  return false;
}
bool sync_directory(const std::string&, std::string*) { return true; }
// Windows keeps no Unix mode or owner, and the state's links are not followed there.
void keep_mode_and_owner(int, const native_stat&) {}
std::optional<std::string> resolve_links(const std::string& path, int*) { return path; }
std::size_t name_max(const std::string&) { return 255; }
bool process_runs(long long pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  // ERROR_INVALID_PARAMETER is the answer for an ID that no process has. Any other refusal, such
  // as denied access, counts as running, so that a live run's temporary file is not removed.
  if (h == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
  // A process handle becomes signalled when the process ends, so a wait of zero length that times
  // out means it is still running.
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}
#else
using native_stat = struct stat;
// O_NONBLOCK: a FIFO in FILE's place must not hang the start; it is refused below.
int native_open_read(const char* p) {
  return open(p, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}
int native_create(const char* p) { return open(p, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); }
// For a file that replaces one with its own mode: never readable by others meanwhile.
int native_create_private(const char* p) {
  // Mode 0600 holds only until keep_mode_and_owner gives the file the permissions of the one it
  // replaces.
  return open(p, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}
int native_fstat(int fd, native_stat* st) { return fstat(fd, st); }
int native_stat_path(const char* p, native_stat* st) { return stat(p, st); }
bool is_regular(const native_stat& st) { return S_ISREG(st.st_mode); }
bool is_directory(const native_stat& st) { return S_ISDIR(st.st_mode); }
long long native_read(int fd, char* b, std::size_t n) { return read(fd, b, n); }
long long native_write(int fd, const char* b, std::size_t n) { return write(fd, b, n); }
int native_sync(int fd) { return fsync(fd); }
int native_close(int fd) { return close(fd); }
int native_unlink(const char* p) { return unlink(p); }
long long process_id() { return getpid(); }

bool replace_file(const std::string& from, const std::string& to, std::string* reason) {
  // rename replaces an existing target in one step: whoever opens the name gets either the
  // complete old state or the complete new one.
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  *reason = errno_text(errno);
  return false;
}

// The rename is only durable once the directory that holds it is on the disk.
bool sync_directory(const std::string& dir, std::string* reason) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *reason = errno_text(errno);
    return false;
  }
  // EINVAL: a file system that has nothing to flush for a directory.
  const bool ok = fsync(fd) == 0 || errno == EINVAL;
  // The reason is taken before close(), which may change errno.
  if (!ok) *reason = errno_text(errno);
  close(fd);
  return ok;
}

// The new file takes the old one's permissions and, where the system lets this process
// give it away, its owner and group (each kept on its own when only one can be).
void keep_mode_and_owner(int fd, const native_stat& old) {
  // Changing the owner usually needs privilege, while a change of group may be allowed on its own.
  // Hence the second try with -1, which leaves the owner as it is.
  if (fchown(fd, old.st_uid, old.st_gid) != 0 &&
      fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
    // The file stays this process's own.
  }
  // Comes after fchown because a change of owner can clear the set-user-ID and set-group-ID bits.
  // It also ends the private mode the file was created with, once the owner is settled.
  fchmod(fd, old.st_mode & 07777);
}

// The file `path` leads to through its symbolic links (a missing last one included, so
// that the first save creates the file a dangling link names). Null with *err set for
// a loop of links.
std::optional<std::string> resolve_links(const std::string& path, int* err) {
  std::string p = path;
  // Each round follows one link. The bound turns a loop such as a -> b -> a into ELOOP instead of
  // an endless search.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // The usual way out: the name is missing or is not a link. Only the last component is looked
    // at here; links among the directories are followed by the system when the path is opened.
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    // lstat gives the length of the link's text as st_size. Some file systems report 0 for it, and
    // then 255 is assumed.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = readlink(p.c_str(), target.data(), target.size());
    if (n < 0) {
      *err = errno;
      return std::nullopt;
    }
    // readlink adds no terminating zero and returns the length, so the string is cut to that.
    target.resize(static_cast<std::size_t>(n));
    // A relative target counts from the directory of the link, not from the current one:
    // /var/a/state pointing to ../b/s becomes /var/a/../b/s.
    if (target.empty() || target.front() != '/') {
      const std::size_t slash = p.rfind('/');
      if (slash != std::string::npos) target = p.substr(0, slash + 1) + target;
    }
    p = target;
  }
  *err = ELOOP;
  return std::nullopt;
}

std::size_t name_max(const std::string& dir) {
  // pathconf gives -1 when it fails or when there is no fixed limit; 255 stands in for both.
  const long n = pathconf(dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : 255;
}

// Signal 0 delivers nothing and only tests whether the process exists. A failure other than ESRCH,
// such as EPERM for another user's process, still means that there is one.
bool process_runs(long long pid) { return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }
#endif

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take only part of the data, so the rest is offered again until nothing is left.
    // An interrupted call is simply repeated.
    const long long n = native_write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that takes nothing would keep this loop going forever. It becomes an error, with
    // errno set because the callers build their message from it.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string base_name_of(const std::string& path) {
#ifdef _WIN32
  const std::size_t slash = path.find_last_of("/\\");
#else
  const std::size_t slash = path.rfind('/');
#endif
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The room a temporary name needs after the state's own name: ".tmp-" and two numbers
// of up to ten digits.
constexpr std::size_t kTempSuffixMax = 26;

// The start of the names of the files beside the state file `path` (already resolved):
// the path itself, or, when a temporary name would exceed the file system's limit, the
// name cut short with the checksum of the whole name after it, so that the names stay
// within the limit and still belong to this state alone.
std::string companion_prefix(const std::string& path) {
  const std::string dir = directory_of(path);
  const std::string base = base_name_of(path);
  const std::size_t limit = name_max(dir);
  // The common case leaves the name alone. The test uses the longest suffix a temporary file may
  // get, and ".lock" is shorter, so one prefix serves both kinds of file.
  if (base.size() + kTempSuffixMax <= limit) return path;
  // Only the eight hex digits, without the "crc32 " before them. Two long names that agree in the
  // part that is kept still get different prefixes through them.
  const std::string sum = checksum_text(base).substr(kChecksumKind.size());
  // With a limit of 255 this keeps 255 - 26 - 1 - 8 = 220 bytes of the name. Then "~", the
  // checksum and the longest temporary suffix add up to exactly 255. A limit too small for that
  // keeps nothing of the name.
  const std::size_t keep =
      limit > kTempSuffixMax + 1 + sum.size() ? limit - kTempSuffixMax - 1 - sum.size() : 0;
  std::string short_base = base.substr(0, keep);
  // Never end in half a UTF-8 character.
  while (!short_base.empty() && (static_cast<unsigned char>(short_base.back()) & 0xc0u) == 0x80u)
    short_base.pop_back();
  // With the continuation bytes gone, the lead byte they belonged to may be left and has to go
  // too. A complete multi-byte character at the end is dropped the same way, which costs only a
  // few bytes of the name.
  if (!short_base.empty() && (static_cast<unsigned char>(short_base.back()) & 0xc0u) == 0xc0u)
    short_base.pop_back();
  return path.substr(0, path.size() - base.size()) + short_base + "~" + sum;
}

// Creates a file of a name no one else uses beside the state file `path` (resolved);
// -1 with errno on failure.
int create_beside(const std::string& path, std::string* name, bool private_mode = false) {
  // Counts on through the whole process, so two saves of one run do not ask for the same name; the
  // process ID keeps runs apart. remove_stale_state_temps parses this form, "PREFIX.tmp-PID-N", so
  // both must change together.
  static unsigned serial = 0;
  const std::string prefix = companion_prefix(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = prefix + ".tmp-" + std::to_string(process_id()) + "-" + std::to_string(serial++);
#ifdef _WIN32
    (void)private_mode;
    const int fd = native_create(name->c_str());
#else
    const int fd =
        private_mode ? native_create_private(name->c_str()) : native_create(name->c_str());
#endif
    // Only a name that is already taken is worth another try, and the serial has moved on by then.
    // Any other error would come back the same each time, so it goes to the caller with errno
    // intact.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The file the state `path` leads to, or the refusal "FILE: REASON".
std::optional<std::string> state_target(const std::string& path, std::string* error) {
  int err = 0;
  std::optional<std::string> target = resolve_links(path, &err);
  if (!target) *error = path + ": " + errno_text(err);
  return target;
}

}  // namespace

// ---- the evaluation's state -------------------------------------------------------------

evaluation_state capture_evaluation_state(uint64_t samples) {
  // Collects the state from the stages' own getters. The count of samples comes from the caller
  // and must match the moment of the call, since find_implausible compares the stages' counters
  // with it.
  evaluation_state s;
  s.samples = samples;
  s.r_cda = r_cda_get_state();
  s.eco2 = eco2_get_state();
  s.odor = odor_get_state();
  return s;
}

// Sets the three stages only. state.samples is not used here, so a caller that continues the count
// has to take it from the record itself.
void restore_evaluation_state(const evaluation_state& state) {
  r_cda_set_state(state.r_cda);
  eco2_set_state(state.eco2);
  odor_set_state(state.odor);
}

// ---- text --------------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> state_values(const evaluation_state& state) {
  // The table's accessors need a state they could modify, so a copy is handed to them;
  // append_field only reads through the pointers.
  evaluation_state copy = state;
  std::vector<std::pair<std::string, std::string>> out;
  for (const field& f : kFields) {
    std::string value;
    append_field(value, f.ref(copy));
    out.emplace_back(f.name, std::move(value));
  }
  return out;
}

// The counterpart of state_values: names may come in any order, but each entry of kFields must be
// there exactly once. Only the form of the values is checked, as find_implausible is a separate
// step. *out is untouched on failure.
bool state_from_values(const std::vector<std::pair<std::string, std::string>>& values,
                       evaluation_state* out, std::string* error) {
  evaluation_state state;
  bool seen[std::size(kFields)] = {};
  for (const auto& [name, value] : values) {
    std::size_t i = 0;
    while (i < std::size(kFields) && name != kFields[i].name) ++i;
    if (i == std::size(kFields)) {
      *error = "unknown name " + shown(name);
      return false;
    }
    // Without this check the later of two values would silently win.
    if (seen[i]) {
      *error = name + " given twice";
      return false;
    }
    seen[i] = true;
    if (const std::string reason = read_field(kFields[i].ref(state), value); !reason.empty()) {
      *error = name + ": " + reason;
      return false;
    }
  }
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    if (!seen[i]) {
      *error = std::string(kFields[i].name) + " missing";
      return false;
    }
  }
  *out = state;
  return true;
}

// Writes what parse_state reads back. The program name goes in as it stands, so it must be neither
// empty, which the parser refuses, nor contain a line break, which would start a new line of the
// file.
std::string format_state(const state_record& record) {
  std::string out;
  out.reserve(1024);
  out += "format = ";
  out += kFormatName;
  out += "\nversion = ";
  append_int(out, kStateFileVersion);
  out += "\nprogram = " + record.program;
  if (record.sensor) {
    out += "\nproduct = ";
    append_hex(out, record.sensor->product_id, 4);
    out += "\ncoefficients =";
    append_coefficients(out, *record.sensor);
  } else {
    // Without a sensor both lines say none. The parser insists that the two agree.
    out += "\nproduct = none\ncoefficients = none";
  }
  out += "\nsaved = " + format_utc_ms(record.saved_ms) + "\n";
  evaluation_state eval = record.eval;
  for (const field& f : kFields) {
    out += f.name;
    out += " = ";
    append_field(out, f.ref(eval));
    out += '\n';
  }
  out += "parameters = " + params_text(record.params) + "\n";
  // Last, over everything before it: no edit of a value goes unnoticed.
  const std::string sum = checksum_text(out);
  out.append(kChecksumName).append(" = ").append(sum).append("\n");
  return out;
}

namespace {

// parse_state, and the line each state variable stood on (`field_lines`, indexed as
// kFields, may be null).
bool parse_state_text(std::string_view text, state_record* out, std::string* error,
                      std::size_t* field_lines) {
  const std::string_view whole = text;
  // The message names the line on which the limit is reached, found by counting the line ends
  // among the first kStateFileMaxBytes bytes.
  if (text.size() > kStateFileMaxBytes) {
    const auto at = std::count(text.begin(), text.begin() + kStateFileMaxBytes, '\n');
    *error = line_error(static_cast<std::size_t>(at) + 1, "larger than 64 KiB");
    return false;
  }
  if (text.empty()) {
    *error = line_error(1, "truncated: the file is empty");
    return false;
  }
  // A last line without its end is the mark of a file that was cut off. Refusing it here also
  // guarantees that the search for '\n' in the loop below finds one each time.
  if (text.back() != '\n') {
    const auto lines = std::count(text.begin(), text.end(), '\n') + 1;
    *error = line_error(static_cast<std::size_t>(lines), "truncated: the line has no end");
    return false;
  }

  // Everything is parsed into this local record and moved to *out at the very end, so a refused
  // file leaves the caller's record as it was.
  state_record rec;
  std::size_t seen_on[kNameCount] = {};  // the line of each name, 0 while not seen
  bool product_none = false;
  bool coefficients_none = false;
  std::size_t line_no = 0;
  std::size_t identity_line = 0;  // the later of the product and coefficients lines
  uint64_t version = 0;
  bool checksum_seen = false;
  while (!text.empty()) {
    ++line_no;
    // The offset of this line in the whole text. The checksum line needs it, because its sum
    // covers every byte before the line.
    const std::size_t line_start = whole.size() - text.size();
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const auto fail = [&](const std::string& reason) {
      *error = line_error(line_no, reason);
      return false;
    };

    // Only the first '=' separates, so a value may contain more of them.
    const std::size_t eq = line.find('=');
    const std::string_view name = trim(line.substr(0, eq == std::string_view::npos ? 0 : eq));
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : trim(line.substr(eq + 1));

    // The first two lines have fixed places: the format tells a foreign file at once, and the
    // version must be known before the lines after it can be judged. The rest of the names may
    // come in any order.
    if (line_no == 1) {
      if (eq == std::string_view::npos || name != "format" || value != kFormatName)
        return fail(
            "not a kesto-eval state file (the first line is not \"format = kesto-eval state\")");
      seen_on[h_format] = 1;
      continue;
    }
    if (line_no == 2) {
      if (eq == std::string_view::npos || name != "version")
        return fail("no version (the second line is not \"version = N\")");
      // A version above kStateFileVersion is refused and not read as far as it goes, since its
      // names could mean something this program does not know.
      if (!read_uint(value, std::numeric_limits<int>::max(), &version) || version < 1 ||
          version > static_cast<uint64_t>(kStateFileVersion)) {
        std::string reason =
            "version " + shown(value) + " is not supported (this program reads versions 1 to ";
        append_int(reason, kStateFileVersion);
        return fail(reason + ")");
      }
      seen_on[h_version] = 2;
      continue;
    }
    if (eq == std::string_view::npos || name.empty())
      return fail("not of the form \"name = value\"");
    // The checksum does not cover what follows it, so a line added at the end would otherwise go
    // unnoticed.
    if (checksum_seen) return fail("after the checksum, which is the last line");
    // In a version 1 file this name has no special meaning and falls through to the refusal as
    // unknown.
    if (version >= 2 && name == kChecksumName) {
      checksum_seen = true;
      // Computed over the bytes as they stand in the file, blanks included, and not over the
      // parsed values. Even a change of spacing shows.
      const std::string want = checksum_text(whole.substr(0, line_start));
      // The form is tested first, so that a mistyped line gets a different message from content
      // that does not match. Upper-case digits are refused as well, because checksum_text writes
      // lower case.
      if (value.size() != want.size() || value.substr(0, kChecksumKind.size()) != kChecksumKind ||
          value.find_first_not_of("0123456789abcdef", kChecksumKind.size()) !=
              std::string_view::npos)
        return fail("checksum: " + shown(value) + " is not \"crc32 \" and 8 hex digits");
      if (value != want)
        return fail("checksum: " + shown(value) +
                    " does not match the content: the file was changed after it was saved");
      continue;
    }

    std::size_t index = 0;
    while (index < kNameCount && name != name_at(index)) ++index;
    if (index == kNameCount) return fail("unknown name " + shown(name));
    // Line numbers start at 1, so 0 can stand for a name not seen yet. For the later one of two
    // equal names, the message points back to the first.
    if (seen_on[index] != 0) {
      std::string reason = std::string(name) + " given twice (first on line ";
      append_int(reason, seen_on[index]);
      return fail(reason + ")");
    }
    seen_on[index] = line_no;
    const std::string what = std::string(name) + ": ";

    switch (index) {
      case h_program:
        if (value.empty()) return fail(what + "empty");
        rec.program = std::string(value);
        break;
      case h_product: {
        // The two identity lines may stand in either order. A disagreement between them is only
        // known after the loop and is reported on the later one.
        identity_line = std::max(identity_line, line_no);
        unsigned v = 0;
        if (value == "none") {
          product_none = true;
        } else if (read_hex(value, 4, &v)) {
          // Whichever of the product and coefficients lines comes first creates the identity and
          // the other completes it. The checks after the loop make sure that no half-filled one
          // gets out.
          if (!rec.sensor) rec.sensor.emplace();
          rec.sensor->product_id = static_cast<uint16_t>(v);
        } else {
          return fail(what + shown(value) + " is not 0xHHHH or none");
        }
        break;
      }
      case h_coefficients: {
        identity_line = std::max(identity_line, line_no);
        if (value == "none") {
          coefficients_none = true;
          break;
        }
        std::array<uint8_t, 6> coeff{};
        std::string_view rest = value;
        std::size_t n = 0;
        // Takes one byte per round and trims the blanks after it. Five bytes end the loop with n
        // at 5, and a seventh is left over in `rest`; the test below refuses both.
        for (; n < coeff.size() && !rest.empty(); ++n) {
          const std::size_t space = rest.find_first_of(" \t");
          unsigned v = 0;
          if (!read_hex(rest.substr(0, space), 2, &v)) break;
          coeff[n] = static_cast<uint8_t>(v);
          rest = trim(space == std::string_view::npos ? std::string_view{} : rest.substr(space));
        }
        if (n != coeff.size() || !rest.empty())
          return fail(what + shown(value) + " is not six bytes 0xHH or none");
        if (!rec.sensor) rec.sensor.emplace();
        rec.sensor->coeff = coeff;
        break;
      }
      case h_saved: {
        const std::optional<int64_t> ms = parse_utc_ms(value);
        if (!ms) return fail(what + shown(value) + " is not a UTC time (YYYY-MM-DDTHH:MM:SS.mmmZ)");
        rec.saved_ms = *ms;
        break;
      }
      case h_parameters: {
        const std::string reason = parse_params_text(value, &rec.params);
        if (!reason.empty()) return fail(what + reason);
        break;
      }
      case h_format:
      case h_version:
        break;  // only on lines 1 and 2, which makes any later one a duplicate
      default: {
        // The value goes straight into the local record. Indexes from h_count on belong to
        // kFields, hence the subtraction here and for field_lines.
        const std::string reason = read_field(kFields[index - h_count].ref(rec.eval), value);
        if (!reason.empty()) return fail(what + reason);
        if (field_lines != nullptr) field_lines[index - h_count] = line_no;
        break;
      }
    }
  }

  // Runs over headers and state variables alike through the shared numbering, and reports the
  // first missing name in that order.
  for (std::size_t i = 0; i < kNameCount; ++i) {
    // Files saved before the parameters could change hold none: they were the defaults.
    if (seen_on[i] == 0 && i != h_parameters) {
      *error = line_error(line_no + 1, std::string(name_at(i)) + " missing (the file ends here)");
      return false;
    }
  }
  if (version >= 2 && !checksum_seen) {
    *error = line_error(line_no + 1, "checksum missing (the file ends here)");
    return false;
  }
  // Both lines are known to be present by now, so a flag that is not set means the line gave a
  // value. One set and one unset would be an identity with only half of its data.
  if (product_none != coefficients_none) {
    *error = line_error(identity_line, "product and coefficients are not both none or both given");
    return false;
  }
  *out = std::move(rec);
  return true;
}

}  // namespace

bool parse_state(std::string_view text, state_record* out, std::string* error) {
  return parse_state_text(text, out, error, nullptr);
}

// ---- plausibility ------------------------------------------------------------------------

namespace {

template <typename T>
std::string value_text(T v) {
  std::string t;
  if constexpr (std::is_floating_point_v<T>) {
    append_real(t, v);
  } else {
    append_int(t, v);
  }
  return t;
}

}  // namespace

// What each stage can hold follows from its code: the baseline is a weighted mean of
// non-negative resistances capped at kRCdaMax; the eCO2 estimator counts its calls to 5,
// keeps its last four smoothed TVOC values (non-negative, zero until filled, the newest
// being the smoothed value) and an offset that puts its estimate between the bounds; the
// odor signal takes `warmup_samples` samples into its mean (positive once it has one)
// and holds the signal on for at most `stop_delay` samples. Nothing has been learned
// before the first sample.
std::optional<state_implausible> find_implausible(const evaluation_state& s,
                                                  const eco2_params& eco2,
                                                  const odor_params& odor) {
  // Builds the verdict with the variable's name and value. The name must be spelled as in kFields,
  // because load_state_file looks up its line number by it.
  const auto no = [](const char* name, auto value, const std::string& why) {
    return state_implausible{name, value_text(value) + " is implausible: " + why};
  };
  // The largest count every reader of the logs and the metrics holds exactly; no run of
  // 3 s samples comes anywhere near it.
  constexpr uint64_t kMaxSamples = uint64_t{1} << 53;
  if (s.samples > kMaxSamples) return no("samples", s.samples, "more than 2^53 samples");

  const double r = s.r_cda.r_cda_last;
  // Written as the negation of the accepted range so that a NaN, for which every comparison is
  // false, is refused too. The tests of the estimate and the odor mean below use the same form.
  if (!(r >= 0.0 && r <= kRCdaMax))
    return no("r_cda.r_cda_last", r, "the baseline is from 0 to " + value_text(kRCdaMax) + " ohms");
  if (s.samples == 0 && r != 0.0) return no("r_cda.r_cda_last", r, "not 0 before the first sample");

  const eco2_state& e = s.eco2;
  if (e.sample_number > 5) return no("eco2.sample_number", e.sample_number, "it counts to 5");
  // Each count of a stage can only grow with the samples of the run, so it cannot be ahead of
  // their total.
  if (e.sample_number > s.samples)
    return no("eco2.sample_number", e.sample_number,
              "more than samples (" + value_text(s.samples) + ")");
  static constexpr const char* kPrevNames[4] = {
      "eco2.prev_conc_tvoc_filt[0]", "eco2.prev_conc_tvoc_filt[1]", "eco2.prev_conc_tvoc_filt[2]",
      "eco2.prev_conc_tvoc_filt[3]"};
  for (unsigned i = 0; i < 4; ++i) {
    const float v = e.prev_conc_tvoc_filt[i];
    // A negative zero has its sign bit set but equals 0, and it passes.
    if (std::signbit(v) && v != 0.0f)
      return no(kPrevNames[i], v, "a smoothed TVOC is not negative");
    // Slots fill from index 0. With sample_number 2 only [0] and [1] may hold a value, and [2] and
    // [3] must still be 0; from 4 on, all of them may be in use.
    if (i >= e.sample_number && v != 0.0f)
      return no(kPrevNames[i], v, "not 0 with eco2.sample_number " + value_text(e.sample_number));
  }
  // An exact comparison of floats is right here: both are copies of one value, and nine digits of
  // text bring each back unchanged.
  if (e.conc_tvoc_filt != e.prev_conc_tvoc_filt[0])
    return no("eco2.conc_tvoc_filt", e.conc_tvoc_filt,
              "not eco2.prev_conc_tvoc_filt[0] (" + value_text(e.prev_conc_tvoc_filt[0]) + ")");
  const float lo = static_cast<float>(eco2.eco2_min);
  const float hi = static_cast<float>(eco2.eco2_max);
  if (e.sample_number == 0) {
    if (e.last_estimate != 0.0f)
      return no("eco2.last_estimate", e.last_estimate, "not 0 with eco2.sample_number 0");
    if (e.non_corr_con_tvoc != 0.0f)
      return no("eco2.non_corr_con_tvoc", e.non_corr_con_tvoc, "not 0 with eco2.sample_number 0");
  } else {
    if (!(e.last_estimate >= lo && e.last_estimate <= hi))
      return no(
          "eco2.last_estimate", e.last_estimate,
          "the estimate is from " + value_text(eco2.eco2_min) + " to " + value_text(eco2.eco2_max));
    // The offset puts (smoothed - offset) * gain between the bounds, up to the rounding
    // of the two floats it was formed from.
    const long double filt = e.conc_tvoc_filt;
    const long double off = e.non_corr_con_tvoc;
    const long double gain = eco2.tvoc_gain;
    const long double est = (filt - off) * gain;
    // The tolerance grows with the size of the operands, plus a fixed 0.001. With smoothed 2,
    // offset 1 and gain 500 the estimate is 500 and the slack about 500 * 3 / 2^20 + 0.001 =
    // 0.0024.
    const long double slack =
        std::fabs(gain) * (std::fabs(filt) + std::fabs(off)) * 0x1p-20L + 1e-3L;
    if (!(est >= lo - slack && est <= hi + slack))
      return no("eco2.non_corr_con_tvoc", e.non_corr_con_tvoc,
                "it puts the estimate outside " + value_text(eco2.eco2_min) + " to " +
                    value_text(eco2.eco2_max));
  }

  const odor_state& o = s.odor;
  if (o.sample_no > odor.warmup_samples)
    return no("odor.sample_no", o.sample_no,
              "the mean takes " + value_text(odor.warmup_samples) + " samples to start");
  if (o.sample_no > s.samples)
    return no("odor.sample_no", o.sample_no, "more than samples (" + value_text(s.samples) + ")");
  // Before its first sample the odor stage has neither a mean nor a signal. After it, the mean
  // must be above 0.
  if (o.sample_no == 0) {
    if (o.conc_mean != 0.0f)
      return no("odor.conc_mean", o.conc_mean, "not 0 with odor.sample_no 0");
    if (o.cs_state != 0) return no("odor.cs_state", o.cs_state, "not 0 with odor.sample_no 0");
  } else if (!(o.conc_mean > 0.0f)) {
    return no("odor.conc_mean", o.conc_mean, "a mean of concentrations is above 0");
  }
  if (o.control_signal_stop_timer > odor.stop_delay)
    return no("odor.control_signal_stop_timer", o.control_signal_stop_timer,
              "the signal is held for " + value_text(odor.stop_delay) + " samples at most");
  // The timer runs only while the signal is on, so a count left with the signal off cannot come
  // from the stage.
  if (o.cs_state == 0 && o.control_signal_stop_timer != 0)
    return no("odor.control_signal_stop_timer", o.control_signal_stop_timer,
              "not 0 while odor.cs_state is 0");
  return std::nullopt;
}

// ---- files ---------------------------------------------------------------------------------

state_load load_state_file(const std::string& path) {
  // Callers must look at `status` before the record: after a failed plausibility check the record
  // is filled in although it was refused.
  state_load result;
  const int fd = native_open_read(path.c_str());
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return result;  // absent: start fresh
    result.status = state_load_status::failed;
    result.error = path + ": cannot read: " + errno_text(err);
    return result;
  }
  // The reason is built from errno before this closes the descriptor, so the close cannot disturb
  // the message.
  const auto failed = [&](const std::string& reason) {
    native_close(fd);
    result.status = state_load_status::failed;
    result.error = path + ": " + reason;
    return result;
  };
  native_stat st{};
  // Asks the open descriptor and not the path, so the file that is checked is the one that gets
  // read.
  if (native_fstat(fd, &st) != 0) return failed("cannot read: " + errno_text(errno));
  if (is_directory(st)) return failed("cannot read: " + errno_text(EISDIR));
  if (!is_regular(st)) return failed("cannot read: not a regular file");

  // One byte more than a file may hold tells a file that is too large.
  std::vector<char> buf(kStateFileMaxBytes + 1);
  std::size_t got = 0;
  // A read may return less than was asked for. The loop goes on until the end of the file or until
  // the buffer, one byte over the limit, is full.
  while (got < buf.size()) {
    const long long n = native_read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("cannot read: " + errno_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  native_close(fd);

  std::string reason;
  std::size_t lines[std::size(kFields)] = {};
  if (!parse_state_text(std::string_view(buf.data(), got), &result.record, &reason, lines)) {
    result.status = state_load_status::failed;
    result.error = path + ": " + reason;
    return result;
  }
  // The limits come from the parameters stored in the file itself, those the state was learned
  // with. Whether they match the run's parameters is for check_state_params to say.
  if (const auto bad = find_implausible(result.record.eval, result.record.params.eco2,
                                        result.record.params.odor)) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < std::size(kFields); ++i)
      if (std::string_view(kFields[i].name) == bad->name) at = lines[i];
    result.status = state_load_status::failed;
    result.error = path + ": " + line_error(at, std::string(bad->name) + ": " + bad->reason);
    return result;
  }
  result.status = state_load_status::loaded;
  return result;
}

// The order carries the guarantee: the data is flushed before the rename, so the name cannot come
// to point at a file whose content is not on the disk, and the directory is flushed last. A
// failure before the rename leaves the old state in place and removes the temporary file.
bool save_state_file(const std::string& path, const state_record& record, std::string* error) {
  const std::string text = format_state(record);
  // The rename has to act on the file the links lead to. Done on the path itself, it would replace
  // a symbolic link with a plain file.
  const std::optional<std::string> target = state_target(path, error);
  if (!target) return false;
  native_stat old{};
  // Only an existing regular file passes on its mode and owner. With none there, the new file gets
  // the process's default permissions.
  const bool replacing = native_stat_path(target->c_str(), &old) == 0 && is_regular(old);
  std::string tmp;
  const int fd = create_beside(*target, &tmp, replacing);
  if (fd < 0) {
    *error = path + ": cannot create " + escape_controls(tmp) + ": " + errno_text(errno);
    return false;
  }
  if (replacing) keep_mode_and_owner(fd, old);
  // `open` tells whether the descriptor is still ours. After native_close has been called it must
  // not be closed again, even when that call reported an error.
  const auto failed = [&](const std::string& step, const std::string& reason, bool open) {
    if (open) native_close(fd);
    native_unlink(tmp.c_str());
    *error = path + ": cannot " + step + ": " + reason;
    return false;
  };
  const std::string tmp_shown = escape_controls(tmp);
  if (!write_all(fd, text)) return failed("write " + tmp_shown, errno_text(errno), true);
  if (native_sync(fd) != 0)
    return failed("flush " + tmp_shown + " to the disk", errno_text(errno), true);
  // Some file systems report a failed write only at the close, so its result counts as part of the
  // writing.
  if (native_close(fd) != 0) return failed("write " + tmp_shown, errno_text(errno), false);
  std::string reason;
  if (!replace_file(tmp, *target, &reason))
    return failed("rename " + tmp_shown + " to " + escape_controls(*target), reason, false);
  const std::string dir = directory_of(*target);
  // The new state already stands under its name when this fails, so there is no temporary file to
  // remove. The save still counts as failed because the rename might not survive a power cut.
  if (!sync_directory(dir, &reason)) {
    *error =
        path + ": cannot flush the directory " + escape_controls(dir) + " to the disk: " + reason;
    return false;
  }
  return true;
}

// Tries what a save will need by creating a temporary file in the target's directory and removing
// it again. The state file itself is not touched, so its content and time stay as they are.
bool check_state_path_writable(const std::string& path, std::string* error) {
  native_stat st{};
  // The status call follows links, so a link to a directory is refused as well. Such a path would
  // let the temporary file be created and fail only at the rename.
  if (native_stat_path(path.c_str(), &st) == 0 && is_directory(st)) {
    *error = path + ": " + errno_text(EISDIR);
    return false;
  }
  const std::optional<std::string> target = state_target(path, error);
  if (!target) return false;
  std::string tmp;
  const int fd = create_beside(*target, &tmp);
  if (fd < 0) {
    *error = path + ": cannot create a file in " + escape_controls(directory_of(*target)) + ": " +
             errno_text(errno);
    return false;
  }
  native_close(fd);
  native_unlink(tmp.c_str());
  return true;
}

std::optional<std::string> follow_links(const std::string& path, int* err) {
  return resolve_links(path, err);
}

// ---- the run's lock and what killed saves left -------------------------------------------

namespace {

// The process ID a lock file holds, or 0.
long long lock_holder(const std::string& lock) {
  const int fd = native_open_read(lock.c_str());
  if (fd < 0) return 0;
  char text[24] = {};
  const long long n = native_read(fd, text, sizeof text - 1);
  native_close(fd);
  long long pid = 0;
  // The file is empty for a moment between its creation and the writing of the ID. The message
  // then speaks of another process without a number.
  if (n <= 0) return 0;
  // from_chars stops at the line break after the ID, so what follows the digits does not matter.
  const auto r = std::from_chars(text, text + n, pid);
  return r.ec == std::errc{} && pid > 0 ? pid : 0;
}

std::string in_use_error(const std::string& path, const std::string& lock) {
  const long long pid = lock_holder(lock);
  return path + ": in use by " +
         (pid > 0 ? "process " + std::to_string(pid) : std::string("another process")) +
         " (its lock " + lock + ")";
}

}  // namespace

#ifdef _WIN32
std::unique_ptr<state_file_lock> state_file_lock::take(const std::string& path,
                                                       std::string* error) {
  const std::string lock = companion_prefix(path) + ".lock";
  HANDLE h = CreateFileA(lock.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = path + ": cannot create a file in " + directory_of(path) + ": " +
             windows_error_text(GetLastError());
    return nullptr;
  }
  // The locked byte lies past the process ID, which others read to name the holder.
  OVERLAPPED at{};
  // LockFileEx may lock a range beyond the end of the file, so this byte need not exist. Windows
  // locks are mandatory, and one over the ID would keep lock_holder from reading it.
  at.Offset = 0x7fffffff;
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    CloseHandle(h);
    *error = in_use_error(path, lock);
    return nullptr;
  }
  const std::string pid = std::to_string(process_id()) + "\n";
  DWORD written = 0;
  SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  // Cuts off what is left of a longer ID from an earlier run, as the file is kept between runs.
  SetEndOfFile(h);
  return std::unique_ptr<state_file_lock>(new state_file_lock(reinterpret_cast<intptr_t>(h), lock));
}

// The lock file stays: Windows cannot remove it safely while another run may be opening it.
state_file_lock::~state_file_lock() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }
#else
std::unique_ptr<state_file_lock> state_file_lock::take(const std::string& path,
                                                       std::string* error) {
  const std::optional<std::string> target = state_target(path, error);
  if (!target) return nullptr;
  const std::string lock = companion_prefix(*target) + ".lock";
  // A releasing run removes the file: a lock taken on a file no longer at the name is
  // worth nothing, so it is taken again on the file that is.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // No O_TRUNC: emptying the file before the lock is held would wipe out the ID of the run that
    // holds it. O_NOFOLLOW makes a symbolic link at this name an error, so the ID is not written
    // into the file it points to.
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) {
      // As the start's check of the directory says it, which this comes before.
      *error =
          path + ": cannot create a file in " + directory_of(*target) + ": " + errno_text(errno);
      return nullptr;
    }
    // LOCK_NB answers at once instead of waiting for the other run to end. The system drops the
    // lock when its process dies, so a lock file left by a killed run does not block the next one.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      close(fd);
      *error = err == EWOULDBLOCK ? in_use_error(path, lock)
                                  : path + ": cannot lock " + lock + ": " + errno_text(err);
      return nullptr;
    }
    struct stat held {};
    struct stat named {};
    // Compares the locked file with the one now at the name. If run A removes the file after B
    // opened it, B gets a lock on a nameless file while C can create and lock a new one; B sees
    // different inodes and tries again.
    if (fstat(fd, &held) != 0 || stat(lock.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
      close(fd);
      continue;
    }
    const std::string pid = std::to_string(process_id()) + "\n";
    if (ftruncate(fd, 0) != 0 || !write_all(fd, pid)) {
      const int err = errno;
      // Removed before the close, in the same order as in the destructor, while the lock is still
      // held.
      unlink(lock.c_str());
      close(fd);
      *error = path + ": cannot write its lock " + lock + ": " + errno_text(err);
      return nullptr;
    }
    return std::unique_ptr<state_file_lock>(new state_file_lock(fd, lock));
  }
  *error = path + ": cannot lock " + lock + ": it keeps being replaced";
  return nullptr;
}

state_file_lock::~state_file_lock() {
  // Removed while still locked, so that no one can take a lock on it meanwhile.
  unlink(name_.c_str());
  close(static_cast<int>(handle_));
}
#endif

void remove_stale_state_temps(const std::string& path) {
  int err = 0;
  const std::optional<std::string> target = resolve_links(path, &err);
  if (!target) return;
  // Built by the same function that create_beside uses, so shortened names are found too. Only the
  // file name is compared, as the iteration covers one directory.
  const std::string prefix = base_name_of(companion_prefix(*target)) + ".tmp-";
  std::error_code ec;
  // The error code ends the loop without an exception. The clean-up is a courtesy, and a directory
  // that cannot be listed simply keeps its leftovers.
  for (std::filesystem::directory_iterator it(directory_of(*target), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::filesystem::path entry = it->path();
    const std::string name = entry.filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // "PID-N": a save of process PID.
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    // For "state.tmp-1234-7" the rest is "1234-7", giving process 1234 and serial 7. Both parts
    // must be whole numbers, so a file such as "state.tmp-1234-7.bak" is left alone.
    const std::size_t dash = rest.find('-');
    long long pid = 0;
    uint64_t serial = 0;
    if (dash == std::string_view::npos) continue;
    const auto p = std::from_chars(rest.data(), rest.data() + dash, pid);
    if (p.ec != std::errc{} || p.ptr != rest.data() + dash || pid <= 0) continue;
    if (!read_uint(rest.substr(dash + 1), UINT64_MAX, &serial)) continue;
    // A save of a live process may still be writing its file. An ID that the system has given to
    // another process also counts as running, and that leftover waits for a later start.
    if (pid == process_id() || process_runs(pid)) continue;
    std::error_code ignored;
    std::filesystem::remove(entry, ignored);
  }
}

// An empty result means that the state may be used; otherwise it is the complete message for the
// user. check_state_params works the same way.
std::string check_state_sensor(const std::string& path, const state_record& record,
                               const sensor_identity& sensor) {
  // A state saved without a sensor (kesto-replay) belongs to none, so any may continue it.
  if (!record.sensor || *record.sensor == sensor) return {};
  return path + ": saved for another sensor (" + identity_text(*record.sensor) +
         "); use --reset-state to start fresh";
}

std::string check_state_params(const std::string& path, const state_record& record,
                               const eval_params& params) {
  const std::vector<std::size_t> differ = param_differences(record.params, params);
  if (differ.empty()) return {};
  std::string t;
  // All differences go into one message, each as "NAME=saved, now current", so the user sees them
  // together and not one per start.
  for (const std::size_t i : differ) {
    if (!t.empty()) t += ", ";
    t += std::string(kParamNames[i]) + "=" + param_text(record.params, i) + ", now " +
         param_text(params, i);
  }
  return path + ": learned with other parameters (" + t + "); use --reset-state to start fresh";
}

state_age_verdict check_state_age(const std::string& path, int64_t saved_ms, int64_t now_ms,
                                  int64_t max_age_ms) {
  state_age_verdict v;
  const std::string saved = format_utc_ms(saved_ms);
  // A save time slightly ahead of the clock is within the tolerance and passes without a word.
  // Beyond it the age cannot be known, so the state is still restored, but with a warning.
  if (saved_ms > now_ms + kClockStepToleranceMs) {
    v.warning = path + ": saved " + saved + ", later than the clock's time " +
                format_utc_ms(now_ms) + " (was the clock set back?); restoring it";
  } else if (now_ms - saved_ms > max_age_ms) {
    // Only this branch turns the restore off. An age of exactly max_age_ms is still accepted,
    // because the comparison is strict. The age in the message is cut to whole seconds: 90061500
    // ms reads "1d1h1m1s".
    v.restore = false;
    v.warning = path + ": saved " + saved + ", " +
                format_state_duration((now_ms - saved_ms) / 1000 * 1000) +
                " ago, longer than --state-max-age " + format_state_duration(max_age_ms) +
                "; starting fresh";
  }
  return v;
}

// Writes days, hours, minutes and seconds and leaves out the units that are zero: 5400000 gives
// "1h30m", 1500 gives "1.5s" and -60000 gives "-1m".
std::string format_state_duration(int64_t ms) {
  std::string t;
  if (ms < 0) {
    t = "-";
    ms = -ms;
  }
  constexpr struct {
    int64_t ms;
    char unit;
  } kUnits[] = {{86400000, 'd'}, {3600000, 'h'}, {60000, 'm'}};
  // From the largest unit down, each round takes its whole count and passes the remainder on. The
  // order of kUnits therefore matters.
  for (const auto& u : kUnits) {
    if (ms >= u.ms) {
      append_int(t, ms / u.ms);
      t += u.unit;
      ms %= u.ms;
    }
  }
  // Seconds are written when something is left over, or when nothing has been written yet, so that
  // 0 becomes "0s" and not an empty text.
  if (ms != 0 || t.empty() || t == "-") {
    append_int(t, ms / 1000);
    if (ms % 1000 != 0) {
      const auto frac = static_cast<int>(ms % 1000);
      // The three digits are set one by one to keep the leading zeros: 50 ms gives ".050", which
      // is cut to ".05". The cutting stops by itself because the fraction is not zero here.
      const char digits[] = {'.', static_cast<char>('0' + frac / 100),
                             static_cast<char>('0' + frac / 10 % 10),
                             static_cast<char>('0' + frac % 10)};
      std::string_view f(digits, sizeof digits);
      while (f.back() == '0') f.remove_suffix(1);
      t += f;
    }
    t += 's';
  }
  return t;
}
