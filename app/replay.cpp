// kesto-replay: runs the gas evaluation chain over a recorded series of resistances,
// with the evaluation program's parameters and order, and writes the results as CSV.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "duration.h"
#include "eval_step.h"
#include "exit_status.h"
#include "log_reader.h"
#include "param_table.h"
#include "quote.h"
#include "replay_text.h"
#include "state_file.h"

namespace {

constexpr const char* kUsage =
    "Usage: kesto-replay [--param NAME=VALUE]... [--params FILE]\n"
    "                    [--state FILE [--state-max-age D] [--reset-state]] [FILE]...\n"
    "Runs the gas evaluation over a recorded series of sensor resistances and writes\n"
    "the results as CSV to standard output.\n"
    "\n"
    "Input (FILE, or standard input when FILE is absent or '-'; several FILEs, such as\n"
    "one run's daily logs, are read in order as one series): one resistance in ohms\n"
    "per line, a decimal number; only the first comma-separated field of a line counts.\n"
    "Blank lines and lines starting with '#' are skipped, and so is a first line that\n"
    "is not a number (a header). When the header names a column \"rmox\" (a CSV log of\n"
    "kesto-eval, or this tool's own output), the resistance is taken from that column.\n"
    "Samples are taken as 3 seconds apart, and the evaluation uses the parameters of\n"
    "kesto-eval.\n"
    "\n"
    "Output: the header rmox,r_cda,tvoc,iaq,eco2,odor and one row per resistance\n"
    "(resistance and baseline in ohms, TVOC in mg/m^3, IAQ level 1-5, eCO2, odor\n"
    "control state 0 or 1). Numbers read back to the values the evaluation computed.\n"
    "\n"
    "A field that is not a non-negative finite number, or a line longer than 64 KiB,\n"
    "stops the run with \"kesto-replay: FILE: line N: REASON\" on standard error and\n"
    "exit status 65; every row before it is written. A file whose only line is not a\n"
    "number is not a series either. When the input has a header, a last line without\n"
    "its line end (a log of a run cut off while writing) is skipped with a warning.\n"
    "Not-a-number results print as nan.\n"
    "\n"
    "  --state FILE    continue the evaluation state saved in FILE (by kesto-eval or\n"
    "                  kesto-replay; the sensor it names is not checked) and save the\n"
    "                  state there after the last row. A bad FILE exits 65, a FILE that\n"
    "                  cannot be written 73 (before any row) or 74.\n"
    "  --state-max-age D\n"
    "                  do not restore a state saved longer ago than D (default 7d;\n"
    "                  90s, 30m, 24h, 7d): a warning says so and the replay starts\n"
    "                  fresh.\n"
    "  --reset-state   ignore what FILE holds and start fresh.\n"
    "  --param NAME=VALUE\n"
    "                  evaluate with another value of one parameter (repeatable).\n"
    "  --params FILE   read parameters from FILE: lines NAME=VALUE, blank lines and\n"
    "                  '#' comments. Options apply in their order, later ones win. An\n"
    "                  unknown name or a value out of its range exits 64, a FILE that\n"
    "                  cannot be read 66.\n"
    "  -h, --help      print this help and exit.\n"
    "  --version       print the version and exit.\n"
    "\n"
    "Exit status: 0 every row written; 64 a usage error; 65 bad data (the input or\n"
    "the state file); 66 FILE cannot be read; 73 the state file cannot be created or\n"
    "is in use by another run; 74 the output or the state could not be written.\n";

constexpr int64_t kDefaultMaxAgeMs = 7LL * 86400 * 1000;

constexpr std::size_t kReadChunk = 1 << 20;
constexpr std::size_t kFlushAt = 1 << 16;

// Rows are collected here and written in large blocks; a row is only ever written whole.
class csv_out {
 public:
  csv_out() { buf_.reserve(kFlushAt + 256); }

  void row(float rmox, float r_cda, float tvoc, uint8_t iaq, float eco2, int32_t odor) {
    char text[6 * (kReplayNumberMax + 1)];
    char* p = text;
    p = format_replay_float(p, rmox);
    *p++ = ',';
    p = format_replay_float(p, r_cda);
    *p++ = ',';
    p = format_replay_float(p, tvoc);
    *p++ = ',';
    p = format_replay_int(p, iaq);
    *p++ = ',';
    p = format_replay_float(p, eco2);
    *p++ = ',';
    p = format_replay_int(p, odor);
    *p++ = '\n';
    buf_.append(text, static_cast<std::size_t>(p - text));
    if (buf_.size() >= kFlushAt) flush();
  }

  void text(std::string_view s) { buf_.append(s); }

  // False once any write has failed (a full disk, a closed pipe).
  bool flush() {
    if (!buf_.empty() && ok_) ok_ = std::fwrite(buf_.data(), 1, buf_.size(), stdout) == buf_.size();
    buf_.clear();
    if (ok_) ok_ = std::fflush(stdout) == 0;
    return ok_;
  }

 private:
  std::string buf_;
  bool ok_ = true;
};

// The position of the field named "rmox" in a header line; the first field when none is.
std::size_t rmox_column(std::string_view header) {
  std::size_t index = 0;
  for (;;) {
    const std::size_t comma = header.find(',');
    std::string_view name = header.substr(0, comma);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\r'))
      name.remove_suffix(1);
    if (name == "rmox") return index;
    if (comma == std::string_view::npos) return 0;
    header.remove_prefix(comma + 1);
    ++index;
  }
}

// Whether a header line names a column "rmox".
bool names_rmox(std::string_view header) {
  std::size_t at = rmox_column(header);
  for (; at > 0; --at) header.remove_prefix(header.find(',') + 1);
  std::string_view name = header.substr(0, header.find(','));
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\r'))
    name.remove_suffix(1);
  return name == "rmox";
}

int write_failed() {
  std::fprintf(stderr, "kesto-replay: cannot write the output: %s\n", std::strerror(errno));
  return kExitWriteError;
}

// "kesto-replay: NAME: line N: REASON" (control characters escaped).
void report_line(const std::string& name, uint64_t line_no, const std::string& reason) {
  std::fprintf(stderr, "kesto-replay: %s: line %llu: %s\n", name.c_str(),
               static_cast<unsigned long long>(line_no), escape_controls(reason).c_str());
}

// An input to replay, opened, and its name for messages.
struct replay_input {
  std::FILE* in;
  std::string name;
};

// Runs the chain over every line of `in`, writing its rows to `out`; `name` names the
// input in messages. Lines are read in blocks and are at most kLogLineMax bytes, so no
// input grows the memory.
int replay(std::FILE* in, const std::string& name, const eval_params& params, csv_out& out,
           uint64_t* samples) {
  std::vector<char> buf(kReadChunk);
  std::size_t held = 0;  // bytes of an unfinished line kept at the front of buf
  uint64_t line_no = 0;
  bool first_content = true;
  bool at_eof = false;
  bool at_start = true;
  std::size_t column = 0;  // the field that holds the resistance
  bool has_header = false;
  // A first line that is not a number and names no rmox column is a header only when
  // rows follow it; a file of that line alone is not a series.
  uint64_t header_line = 0;
  std::string header_field;

  while (!at_eof) {
    const std::size_t got = std::fread(buf.data() + held, 1, buf.size() - held, in);
    if (got < buf.size() - held) {
      if (std::ferror(in)) {
        const int err = errno;
        if (!out.flush()) return write_failed();
        std::fprintf(stderr, "kesto-replay: %s: %s\n", name.c_str(), std::strerror(err));
        return kExitNoInput;
      }
      at_eof = true;
    }
    const char* data = buf.data();
    const std::size_t end = held + got;
    std::size_t start = 0;
    // A byte-order mark (as Windows tools write it) would make the first value unreadable
    // and so be taken for a header: that sample would be lost without a word.
    if (at_start && end >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) start = 3;
    at_start = false;
    for (;;) {
      const void* nl = std::memchr(data + start, '\n', end - start);
      std::size_t stop;
      if (nl != nullptr) {
        stop = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
      } else if (at_eof && start < end) {
        stop = end;  // last line without a line end
      } else {
        break;
      }
      ++line_no;
      if (stop - start > kLogLineMax) {
        if (!out.flush()) return write_failed();
        report_line(name, line_no, "longer than 64 KiB");
        return kExitBadData;
      }
      const bool torn = nl == nullptr;
      const std::string_view text(data + start, stop - start);
      const replay_line line = parse_replay_line(text, column);
      start = stop < end ? stop + 1 : end;

      // A log's last line without its line end is what a run killed while writing left:
      // not data. A bare series keeps its last value.
      if (torn && has_header) {
        if (!out.flush()) return write_failed();
        std::fprintf(stderr, "kesto-replay: %s: line %llu: unterminated last line skipped\n",
                     name.c_str(), static_cast<unsigned long long>(line_no));
        break;
      }
      if (line.kind == replay_line_kind::skip) continue;
      if (first_content && line.kind == replay_line_kind::not_a_number) {
        // The header. A log of the program names its resistance column "rmox".
        first_content = false;
        has_header = true;
        column = rmox_column(text);
        if (!names_rmox(text)) {
          header_line = line_no;
          header_field = std::string(line.field);
        }
        continue;
      }
      first_content = false;
      header_line = 0;
      if (line.kind != replay_line_kind::resistance) {
        if (!out.flush()) return write_failed();
        report_line(name, line_no, quote_input(line.field) + " is not a resistance in ohms");
        return kExitBadData;
      }

      const evaluation e = evaluate_step(line.value, params);
      ++*samples;
      out.row(e.rmox, e.r_cda, e.tvoc, e.iaq, e.eco2, e.odor);
    }
    held = end - start;
    // A line that has not ended within the limit is refused without reading further.
    if (held > kLogLineMax) {
      if (!out.flush()) return write_failed();
      report_line(name, line_no + 1, "longer than 64 KiB");
      return kExitBadData;
    }
    if (held > 0) std::memmove(buf.data(), data + start, held);
  }
  if (header_line != 0) {
    if (!out.flush()) return write_failed();
    report_line(name, header_line, quote_input(header_field) + " is not a resistance in ohms");
    return kExitBadData;
  }
  return 0;
}

// Runs the chain over the inputs in order, as one series (one run's daily files), under
// one header.
int replay_all(const std::vector<replay_input>& inputs, const eval_params& params,
               uint64_t* samples) {
  csv_out out;
  out.text("rmox,r_cda,tvoc,iaq,eco2,odor\n");
  for (const replay_input& input : inputs) {
    const int status = replay(input.in, input.name, params, out, samples);
    if (status != 0) return status;
  }
  return out.flush() ? 0 : write_failed();
}

int64_t utc_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs the replay with the state file around it: restored before the first sample,
// saved after the last (kesto-replay has no sensor, so the file names none).
int replay_with_state(const std::vector<replay_input>& inputs, const eval_params& params,
                      const char* state_path, bool reset_state, int64_t max_age_ms,
                      uint64_t* samples) {
  uint64_t base = 0;
  std::unique_ptr<state_file_lock> lock;  // held until the state is saved
  if (state_path != nullptr) {
    std::string error;
    lock = state_file_lock::take(state_path, &error);
    if (lock == nullptr) {
      std::fprintf(stderr, "kesto-replay: %s\n", escape_controls(error).c_str());
      return kExitCannotCreate;
    }
    remove_stale_state_temps(state_path);
    if (!reset_state) {
      state_load load = load_state_file(state_path);
      if (load.status == state_load_status::failed) {
        std::fprintf(stderr, "kesto-replay: %s\n", escape_controls(load.error).c_str());
        return kExitBadData;
      }
      if (load.status == state_load_status::loaded) {
        const state_age_verdict age =
            check_state_age(state_path, load.record.saved_ms, utc_now_ms(), max_age_ms);
        if (!age.warning.empty())
          std::fprintf(stderr, "kesto-replay: %s\n", escape_controls(age.warning).c_str());
        if (age.restore) {
          const std::string refusal = check_state_params(state_path, load.record, params);
          if (!refusal.empty()) {
            std::fprintf(stderr, "kesto-replay: %s\n", refusal.c_str());
            return kExitBadData;
          }
          restore_evaluation_state(load.record.eval);
          base = load.record.eval.samples;
        }
      }
    }
    if (!check_state_path_writable(state_path, &error)) {
      std::fprintf(stderr, "kesto-replay: %s\n", escape_controls(error).c_str());
      return kExitCannotCreate;
    }
  }
  const int status = replay_all(inputs, params, samples);
  if (state_path == nullptr || status != 0) return status;
  state_record record;
  record.program = std::string("kesto-replay ") + KESTO_VERSION;
  record.saved_ms = utc_now_ms();
  record.params = params;
  record.eval = capture_evaluation_state(base + *samples);
  std::string error;
  if (!save_state_file(state_path, record, &error)) {
    std::fprintf(stderr, "kesto-replay: %s\n", escape_controls(error).c_str());
    return kExitWriteError;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> paths;
  const char* state_path = nullptr;
  bool reset_state = false;
  const char* max_age_text = nullptr;
  int64_t max_age_ms = kDefaultMaxAgeMs;
  param_overrides overrides;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::printf("\n%s\n", params_help().c_str());
      return std::fflush(stdout) == 0 ? 0 : kExitWriteError;
    }
    if (arg == "--version") {
      std::printf("kesto-eval %s\n", KESTO_VERSION);
      return std::fflush(stdout) == 0 ? 0 : kExitWriteError;
    }
    if (arg == "--state-max-age") {
      const std::optional<int64_t> d = i + 1 < argc ? parse_duration_ms(argv[i + 1]) : std::nullopt;
      if (!d) {
        std::fputs(
            "kesto-replay: --state-max-age needs a duration such as 90s, 30m, 24h or 7d\n"
            "Try 'kesto-replay --help'.\n",
            stderr);
        return kExitUsage;
      }
      max_age_text = argv[++i];
      max_age_ms = *d;
      continue;
    }
    if (arg == "--state") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        std::fputs("kesto-replay: --state needs a FILE\nTry 'kesto-replay --help'.\n", stderr);
        return kExitUsage;
      }
      state_path = argv[++i];
      continue;
    }
    if (arg == "--param" || arg == "--params") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kesto-replay: %s needs a value\nTry 'kesto-replay --help'.\n",
                     argv[i]);
        return kExitUsage;
      }
      std::string reason;
      if (arg == "--param") {
        reason = apply_param(argv[++i], "--param", &overrides);
      } else {
        bool no_input = false;
        reason = apply_params_file(argv[++i], &overrides, &no_input);
        if (no_input) {
          std::fprintf(stderr, "kesto-replay: %s\n", reason.c_str());
          return kExitNoInput;
        }
      }
      if (!reason.empty()) {
        std::fprintf(stderr, "kesto-replay: %s\nTry 'kesto-replay --help'.\n", reason.c_str());
        return kExitUsage;
      }
      continue;
    }
    if (arg == "--reset-state") {
      reset_state = true;
      continue;
    }
    if (arg.size() > 1 && arg.front() == '-') {
      std::fprintf(stderr, "kesto-replay: unknown option %s\nTry 'kesto-replay --help'.\n",
                   quote_input(arg).c_str());
      return kExitUsage;
    }
    paths.push_back(argv[i]);
  }
  if (reset_state && state_path == nullptr) {
    std::fputs("kesto-replay: --reset-state needs --state FILE\nTry 'kesto-replay --help'.\n",
               stderr);
    return kExitUsage;
  }
  if (max_age_text != nullptr && state_path == nullptr) {
    std::fputs("kesto-replay: --state-max-age needs --state FILE\nTry 'kesto-replay --help'.\n",
               stderr);
    return kExitUsage;
  }

  if (const std::string reason = check_params(kDefaultParams, overrides); !reason.empty()) {
    std::fprintf(stderr, "kesto-replay: %s\nTry 'kesto-replay --help'.\n", reason.c_str());
    return kExitUsage;
  }
  const eval_params params = overrides.over(kDefaultParams);

  // Every input is opened before the first row, so that one that cannot be read stops
  // the replay before it writes anything.
  if (paths.empty()) paths.push_back("-");
  std::vector<replay_input> inputs;
  bool stdin_taken = false;
  int status = 0;
  for (const char* path : paths) {
    if (std::string_view(path) == "-") {
      if (stdin_taken) {
        std::fputs("kesto-replay: standard input ('-') given twice\nTry 'kesto-replay --help'.\n",
                   stderr);
        status = kExitUsage;
        break;
      }
      stdin_taken = true;
      inputs.push_back({stdin, "standard input"});
      continue;
    }
    std::FILE* in = std::fopen(path, "rb");
    if (in == nullptr) {
      std::fprintf(stderr, "kesto-replay: %s: %s\n", escape_controls(path).c_str(),
                   std::strerror(errno));
      status = kExitNoInput;
      break;
    }
    inputs.push_back({in, escape_controls(path)});
  }
  if (status == 0) {
    uint64_t samples = 0;
    status = replay_with_state(inputs, params, state_path, reset_state, max_age_ms, &samples);
  }
  for (const replay_input& input : inputs)
    if (input.in != stdin) std::fclose(input.in);
  return status;
}
