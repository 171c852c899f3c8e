// kesto-replay: runs the gas evaluation chain over a recorded series of resistances, or
// over the runs of a log as each of them started, with the evaluation program's order,
// and writes the results as CSV, or as logs in the program's own formats.

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "duration.h"
#include "eval_step.h"
#include "exit_status.h"
#include "log_reader.h"
#include "log_sink.h"
#include "param_table.h"
#include "quote.h"
#include "replay_text.h"
#include "state_file.h"
#include "utc_time.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

constexpr const char* kUsage =
    "Usage: kesto-replay [--param NAME=VALUE]... [--params FILE]\n"
    "                    [--state FILE [--state-max-age D] [--reset-state]] [FILE]...\n"
    "       kesto-replay [--param NAME=VALUE]... [--params FILE]\n"
    "                    [--csv OUT] [--jsonl OUT] [FILE]...\n"
    "Runs the gas evaluation over a recorded series of sensor resistances, or over the\n"
    "runs of a log, and writes the results as CSV to standard output, or as logs.\n"
    "\n"
    "Input (FILE, or standard input when FILE is absent or '-'; several FILEs, such as\n"
    "one run's daily logs, are read in order as one series):\n"
    "- a log of kesto-eval, kesto-eval-sim or kesto-replay (CSV or JSON Lines): each run\n"
    "  it holds is replayed as it started, fresh or from the state it restored, with the\n"
    "  parameters its metadata lists (a --param or --params overrides the ones it names);\n"
    "  the daily files of one run, given in order, are that one run. With the parameters\n"
    "  the run had, every run's columns come back as the log holds them.\n"
    "- otherwise a series: one resistance in ohms per line, a decimal number; only the\n"
    "  first comma-separated field of a line counts. Blank lines and lines starting with\n"
    "  '#' are skipped, and so is a first line that is not a number (a header). When the\n"
    "  header names a column \"rmox\", the resistance is taken from that column. A series\n"
    "  is evaluated with the parameters of kesto-eval and the options'.\n"
    "Samples are taken as 3 seconds apart.\n"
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
    "  --csv OUT       write a CSV log to OUT instead of the output above, as kesto-eval\n"
    "                  writes its logs: each run's metadata (the program kesto-replay,\n"
    "                  the input FILE, the parameters used and, from a log, its start,\n"
    "                  bridge, sensor and state), then a row per input row with the\n"
    "                  input's time and sample number (no time for a series). OUT is a\n"
    "                  new file ('-': standard output); an existing one is never written\n"
    "                  over (73).\n"
    "  --jsonl OUT     the same as a JSON Lines log; both may be given.\n"
    "  --state FILE    continue the evaluation state saved in FILE (by kesto-eval or\n"
    "                  kesto-replay; the sensor it names is not checked) and save the\n"
    "                  state there after the last row. For a series only: a log's runs\n"
    "                  start as they started. A bad FILE exits 65, a FILE that cannot be\n"
    "                  written 73 (before any row) or 74.\n"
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
    "Exit status: 0 every row written; 64 a usage error (also: OUT is an input, or both\n"
    "logs go to standard output); 65 bad data (the input or the state file);\n"
    "66 FILE cannot be read; 73 OUT exists or cannot be created, or the state file\n"
    "cannot be created or is in use by another run; 74 the output or the state could\n"
    "not be written.\n";

constexpr int64_t kDefaultMaxAgeMs = 7LL * 86400 * 1000;

constexpr std::size_t kReadChunk = 1 << 20;
constexpr std::size_t kFlushAt = 1 << 16;

// What a log begins with ("# program: kesto-eval-sim 0.1.0", or a JSON Lines record): the
// bytes read from each input to tell a log from a series.
constexpr std::string_view kCsvLogStart = "# program:";

// The standard output's CSV: rows collected here and written in large blocks; a row is
// only ever written whole.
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

// A log the replay writes, in the program's formats. Its lines are gathered and written
// a block of whole lines at a time (a replay is not live, and a week of rows one write
// each would cost more than the evaluation); a write the system takes only in part is
// cut back to its last whole line by log_file.
class replay_log {
 public:
  replay_log(std::unique_ptr<log_file> file, log_format format)
      : file_(std::move(file)), format_(format) {
    text_.reserve(kFlushAt + 1024);
  }

  bool start(const run_metadata& m) {
    if (format_ == log_format::csv) {
      text_ += csv_start_text(m, !started_ && file_->starts_empty());
    } else {
      text_ += jsonl_start_text(m);
      text_ += '\n';
    }
    started_ = true;
    return flush();  // the metadata is out before the first row is evaluated
  }

  bool row(const sample& s, bool with_time) {
    if (format_ == log_format::csv) {
      append_csv_row(&text_, s, with_time);
    } else {
      append_jsonl_sample(&text_, s, with_time);
      text_ += '\n';
    }
    return text_.size() < kFlushAt || flush();
  }

  bool stop(const run_stop& stop) {
    text_ += format_ == log_format::csv ? csv_stop_text(stop) : jsonl_stop_text(stop) + "\n";
    return flush();
  }

  bool flush() {
    if (text_.empty()) return true;
    const bool ok = file_->write(text_);
    text_.clear();
    return ok;
  }

  const std::string& error() const { return file_->error(); }

 private:
  std::unique_ptr<log_file> file_;
  log_format format_;
  std::string text_;
  bool started_ = false;
};

// Where the replay's results go: the standard output's CSV as it always was, or the logs
// asked for instead.
struct replay_outputs {
  std::vector<replay_log> logs;
  csv_out console;
  bool to_console = true;
  std::string error;  // the log that failed, "OUT: REASON"

  bool start(const run_metadata& m) {
    for (replay_log& log : logs)
      if (!log.start(m)) return failed(log);
    return true;
  }
  bool row(const sample& s, bool with_time) {
    if (to_console) out_row(s);
    for (replay_log& log : logs)
      if (!log.row(s, with_time)) return failed(log);
    return true;
  }
  bool stop(const run_stop& stop) {
    for (replay_log& log : logs)
      if (!log.stop(stop)) return failed(log);
    return true;
  }
  // Writes what is gathered; false with `error` set (or errno, for the standard output).
  bool flush() {
    if (to_console && !console.flush()) return false;
    for (replay_log& log : logs)
      if (!log.flush()) return failed(log);
    return true;
  }

 private:
  void out_row(const sample& s) { console.row(s.rmox, s.r_cda, s.tvoc, s.iaq, s.eco2, s.odor); }
  bool failed(const replay_log& log) {
    error = log.error();
    return false;
  }
};

// How a replay's logs end a run that bad data (65) or an input that could not be read
// stopped.
run_stop failed_stop(int status) { return {status == kExitBadData ? "bad-data" : "error", status}; }

int write_failed(const replay_outputs& out) {
  if (!out.error.empty()) {
    std::fprintf(stderr, "kesto-replay: %s\n", escape_controls(out.error).c_str());
  } else {
    std::fprintf(stderr, "kesto-replay: cannot write the output: %s\n", std::strerror(errno));
  }
  return kExitWriteError;
}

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

// "kesto-replay: NAME: line N: REASON" (control characters escaped).
void report_line(const std::string& name, uint64_t line_no, const std::string& reason) {
  std::fprintf(stderr, "kesto-replay: %s: line %llu: %s\n", name.c_str(),
               static_cast<unsigned long long>(line_no), escape_controls(reason).c_str());
}

// An input to replay, opened, its name for messages (escaped) and as given, and its first
// bytes, read already to tell a log from a series.
struct replay_input {
  std::FILE* in;
  std::string name;
  std::string given;
  std::string prefix;
};

bool is_log(const replay_input& input) {
  return input.prefix.rfind(kCsvLogStart, 0) == 0 || input.prefix.rfind('{', 0) == 0;
}

// Runs the chain over every line of a series, writing its rows to `out`; `number` counts
// them. Lines are read in blocks and are at most kLogLineMax bytes, so no input grows the
// memory.
int replay_series(const replay_input& input, const eval_params& params, replay_outputs& out,
                  uint64_t* number) {
  std::FILE* in = input.in;
  const std::string& name = input.name;
  std::vector<char> buf(kReadChunk);
  std::memcpy(buf.data(), input.prefix.data(), input.prefix.size());
  std::size_t held = input.prefix.size();  // bytes of an unfinished line at the front of buf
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
        if (!out.flush()) return write_failed(out);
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
        if (!out.flush()) return write_failed(out);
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
        if (!out.flush()) return write_failed(out);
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
        if (!out.flush()) return write_failed(out);
        report_line(name, line_no, quote_input(line.field) + " is not a resistance in ohms");
        return kExitBadData;
      }

      const evaluation e = evaluate_step(line.value, params);
      const sample s{0, ++*number, e.rmox, e.r_cda, e.tvoc, e.iaq, e.eco2, e.odor, e.warmup};
      if (!out.row(s, false)) return write_failed(out);
    }
    held = end - start;
    // A line that has not ended within the limit is refused without reading further.
    if (held > kLogLineMax) {
      if (!out.flush()) return write_failed(out);
      report_line(name, line_no + 1, "longer than 64 KiB");
      return kExitBadData;
    }
    if (held > 0) std::memmove(buf.data(), data + start, held);
  }
  if (header_line != 0) {
    if (!out.flush()) return write_failed(out);
    report_line(name, header_line, quote_input(header_field) + " is not a resistance in ohms");
    return kExitBadData;
  }
  return 0;
}

int64_t utc_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs the chain over the inputs in order, as one series (one run's daily files), with
// the state file around it: restored before the first sample, saved after the last
// (kesto-replay has no sensor, so the file names none).
int replay_series_inputs(const std::vector<replay_input>& inputs, const eval_params& params,
                         const char* state_path, bool reset_state, int64_t max_age_ms,
                         replay_outputs& out) {
  uint64_t base = 0;
  std::unique_ptr<state_file_lock> lock;  // held until the state is saved
  run_metadata meta;
  meta.program = "kesto-replay";
  meta.version = KESTO_VERSION;
  meta.has_source = false;
  meta.params = params;
  meta.sample_period_s = kSamplePeriod;
  if (!inputs.empty()) meta.input = inputs.front().given;
  if (state_path != nullptr) {
    std::string error;
    lock = state_file_lock::take(state_path, &error);
    if (lock == nullptr) {
      std::fprintf(stderr, "kesto-replay: %s\n", escape_controls(error).c_str());
      return kExitCannotCreate;
    }
    remove_stale_state_temps(state_path);
    meta.state.file = state_path;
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
          meta.state.restored = true;
          meta.state.saved_ms = load.record.saved_ms;
          meta.state.samples = base;
          meta.state.values = state_values(load.record.eval);
        }
      }
    }
    if (!check_state_path_writable(state_path, &error)) {
      std::fprintf(stderr, "kesto-replay: %s\n", escape_controls(error).c_str());
      return kExitCannotCreate;
    }
  }
  if (out.to_console) out.console.text("rmox,r_cda,tvoc,iaq,eco2,odor\n");
  if (!out.start(meta)) return write_failed(out);
  uint64_t samples = 0;
  for (const replay_input& input : inputs) {
    const int status = replay_series(input, params, out, &samples);
    if (status != 0) {
      // The logs say how their run ended; the rows before it are all there.
      if (status != kExitWriteError && !out.stop(failed_stop(status))) return write_failed(out);
      return status;
    }
  }
  if (!out.stop({"end", 0}) || !out.flush()) return write_failed(out);
  if (state_path == nullptr) return 0;
  state_record record;
  record.program = std::string("kesto-replay ") + KESTO_VERSION;
  record.saved_ms = utc_now_ms();
  record.params = params;
  record.eval = capture_evaluation_state(base + samples);
  std::string error;
  if (!save_state_file(state_path, record, &error)) {
    std::fprintf(stderr, "kesto-replay: %s\n", escape_controls(error).c_str());
    return kExitWriteError;
  }
  return 0;
}

// ---- logs ---------------------------------------------------------------------------------

// The bridge as the logs' metadata gives it: "NAME" location N channel C.
bool read_bridge(std::string_view text, run_metadata* m) {
  const std::string_view mark = "\" location ";
  const std::size_t at = text.rfind(mark);
  if (text.size() < 2 || text.front() != '"' || at == std::string_view::npos || at == 0)
    return false;
  std::string_view rest = text.substr(at + mark.size());
  const std::size_t space = rest.find(" channel ");
  if (space == std::string_view::npos) return false;
  uint32_t location = 0;
  const std::string_view digits = rest.substr(0, space);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), location);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  m->bridge_name = std::string(text.substr(1, at - 1));
  m->location_id = location;
  m->channel = std::string(rest.substr(space + std::string_view(" channel ").size()));
  return true;
}

bool read_hex_byte_list(std::string_view text, std::array<uint8_t, 6>* out) {
  for (std::size_t i = 0; i < out->size(); ++i) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.size() < 3 || text[0] != '0' || text[1] != 'x') return false;
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), v, 16);
    if (ec != std::errc() || v > 0xff) return false;
    (*out)[i] = static_cast<uint8_t>(v);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  }
  return text.empty();
}

// The input run's start, bridge and sensor as the replay's logs repeat them; none when the
// log does not give all of them.
void copy_source(const log_run& run, run_metadata* m) {
  const std::string* start = run.value("start");
  const std::string* bridge = run.value("bridge");
  const std::string* product = run.value("product");
  const std::optional<int64_t> start_ms = start ? parse_utc_ms(*start) : std::nullopt;
  unsigned id = 0;
  bool ok = start_ms && bridge && read_bridge(*bridge, m) && product && product->size() == 6 &&
            product->rfind("0x", 0) == 0 &&
            std::from_chars(product->data() + 2, product->data() + 6, id, 16).ec == std::errc();
  if (ok) {
    m->start_ms = *start_ms;
    m->product_id = static_cast<uint16_t>(id);
    const std::string* coeff = run.value("coefficients");
    if (coeff == nullptr || !read_hex_byte_list(*coeff, &m->coeff)) m->coeff = {};
  }
  m->has_source = ok;
  float period = 0;
  if (const std::string* v = run.value("sample_period_s");
      v && read_replay_float(*v, &period) && period > 0) {
    m->sample_period_s = period;
  }
}

// "restored from FILE saved TIME after N samples", as the logs give a restored state.
bool read_restored_origin(const std::string& text, state_origin* s) {
  const std::string_view from = "restored from ";
  const std::size_t saved = text.rfind(" saved ");
  const std::size_t after = text.rfind(" after ");
  if (text.rfind(from, 0) != 0 || saved == std::string::npos || after == std::string::npos ||
      saved < from.size() || after < saved || text.size() < after + 7 + 8 ||
      text.compare(text.size() - 8, 8, " samples") != 0)
    return false;
  const std::optional<int64_t> ms = parse_utc_ms(text.substr(saved + 7, after - saved - 7));
  const std::string n = text.substr(after + 7, text.size() - 8 - after - 7);
  uint64_t samples = 0;
  const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), samples);
  if (!ms || ec != std::errc() || end != n.data() + n.size()) return false;
  s->file = text.substr(from.size(), saved - from.size());
  s->saved_ms = *ms;
  s->samples = samples;
  return true;
}

// "key exit_status=0" as the reader gives a run's stop; false for a stop without a status
// (a daily file's "rotated": its run goes on in a file not given).
bool read_stop(const std::string& text, run_stop* stop) {
  const std::string_view mark = " exit_status=";
  const std::size_t at = text.rfind(mark);
  if (at == std::string::npos) return false;
  const std::string_view n = std::string_view(text).substr(at + mark.size());
  int status = 0;
  const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), status);
  if (ec != std::errc() || end != n.data() + n.size()) return false;
  *stop = {text.substr(0, at), status};
  return true;
}

// The replay of a log: every run it holds started as that run started.
class log_replay {
 public:
  log_replay(const param_overrides& overrides, replay_outputs& out)
      : overrides_(overrides), out_(out) {}

  int run(std::vector<log_input> inputs) {
    log_reader reader(std::move(inputs));
    // The figures are computed again: a row's own need not even be read.
    reader.read_only(kLogTime | kLogNumber | kLogRmox);
    if (out_.to_console) out_.console.text("rmox,r_cda,tvoc,iaq,eco2,odor\n");
    int status = 0;
    for (log_event e; status == 0 && (e = reader.next()) != log_event::end;) {
      switch (e) {
        case log_event::error:
          status = reader_failed(reader);
          break;
        case log_event::run:
          status = begin_run(reader);
          break;
        case log_event::stop:
          status = end_run(reader.run());
          break;
        case log_event::row:
          status = row(reader);
          break;
        case log_event::end:
          break;
      }
      warn(reader);
    }
    warn(reader);
    if (status == 0 && !out_.flush()) return write_failed(out_);
    return status;
  }

 private:
  // A message about the run's metadata: "FILE: line N: REASON".
  int bad_run(const log_run& run, const std::string& reason) {
    if (!out_.flush()) return write_failed(out_);
    report_line(escape_controls(run.file), run.line, reason);
    return kExitBadData;
  }

  int begin_run(log_reader& reader) {
    const log_run& run = reader.run();
    eval_params base = kDefaultParams;
    // Logs written before the parameters could change list none: they were the defaults.
    if (const std::string* listed = run.value("parameters")) {
      if (const std::string why = parse_params_text(*listed, &base); !why.empty())
        return bad_run(run, "parameters: " + why);
    }
    if (const std::string why = check_params(base, overrides_); !why.empty()) {
      if (!out_.flush()) return write_failed(out_);
      std::fprintf(stderr, "kesto-replay: %s: line %llu: with its parameters, %s\n",
                   escape_controls(run.file).c_str(), static_cast<unsigned long long>(run.line),
                   why.c_str());
      return kExitUsage;
    }
    params_ = overrides_.over(base);

    run_metadata meta;
    meta.program = "kesto-replay";
    meta.version = KESTO_VERSION;
    meta.input = run.file == "standard input" ? "-" : run.file;
    meta.params = params_;
    copy_source(run, &meta);

    // Each run from where it started: fresh, or the state it restored (exactly the
    // state file's variables, which its metadata lists).
    evaluation_state state;
    const std::string* origin = run.value("state");
    if (origin != nullptr && origin->rfind("restored", 0) == 0) {
      const std::string* listed = run.value("restored");
      if (listed == nullptr) {
        std::fprintf(stderr,
                     "kesto-replay: %s: line %llu: the run restored a state its log does not "
                     "list (a log of an earlier version): replayed from a fresh start\n",
                     escape_controls(run.file).c_str(), static_cast<unsigned long long>(run.line));
      } else {
        std::vector<std::pair<std::string, std::string>> values;
        for (std::string_view rest = *listed; !rest.empty();) {
          const std::size_t space = rest.find(' ');
          const std::string_view item = rest.substr(0, space);
          const std::size_t eq = item.find('=');
          if (eq == std::string_view::npos)
            return bad_run(run, "restored: " + quote_input(item) + " is not NAME=VALUE");
          values.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
          rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
        }
        std::string why;
        if (!state_from_values(values, &state, &why)) return bad_run(run, "restored: " + why);
        // Judged by the parameters it was learned with, which the log lists.
        if (const auto implausible = find_implausible(state, base.eco2, base.odor))
          return bad_run(
              run, std::string("restored: ") + implausible->name + ": " + implausible->reason);
        meta.state.restored = true;
        meta.state.values = values;
        if (!read_restored_origin(*origin, &meta.state)) meta.state.file = "-";
      }
    }
    restore_evaluation_state(state);
    number_ = 0;
    if (!out_.start(meta)) return write_failed(out_);
    return 0;
  }

  int end_run(const log_run& run) {
    run_stop stop;
    if (read_stop(run.stop, &stop) && !out_.stop(stop)) return write_failed(out_);
    return 0;
  }

  int row(log_reader& reader) {
    const sample& in = reader.row();
    if (!(in.rmox >= 0.0f) || std::isinf(in.rmox) || std::signbit(in.rmox)) {
      if (!out_.flush()) return write_failed(out_);
      report_line(escape_controls(reader.file()), reader.line(),
                  "rmox " + format_log_float(in.rmox) + " is not a resistance in ohms");
      out_.stop(failed_stop(kExitBadData));
      return kExitBadData;
    }
    const evaluation e = evaluate_step(in.rmox, params_);
    ++number_;
    const unsigned fields = reader.fields();
    const sample s{in.time_ms, (fields & kLogNumber) != 0 ? in.number : number_,
                   e.rmox,     e.r_cda,
                   e.tvoc,     e.iaq,
                   e.eco2,     e.odor,
                   e.warmup};
    if (!out_.row(s, (fields & kLogTime) != 0)) return write_failed(out_);
    return 0;
  }

  int reader_failed(const log_reader& reader) {
    if (!out_.flush()) return write_failed(out_);
    std::fprintf(stderr, "kesto-replay: %s\n", reader.error().message().c_str());
    out_.stop(failed_stop(reader.error().status));
    return reader.error().status;
  }

  void warn(const log_reader& reader) {
    const std::vector<std::string>& w = reader.warnings();
    for (; warned_ < w.size(); ++warned_) {
      out_.flush();
      std::fprintf(stderr, "kesto-replay: %s\n", escape_controls(w[warned_]).c_str());
    }
  }

  const param_overrides& overrides_;
  replay_outputs& out_;
  eval_params params_ = kDefaultParams;
  uint64_t number_ = 0;
  std::size_t warned_ = 0;
};

// What a named file is, so that two names of one file compare equal (device and inode);
// empty when it does not exist or is not a regular file.
std::string file_identity(const std::string& path) {
#ifdef _WIN32
  return path;
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
#endif
}

int usage(const std::string& reason) {
  std::fprintf(stderr, "kesto-replay: %s\nTry 'kesto-replay --help'.\n", reason.c_str());
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  protect_standard_streams();
  std::vector<const char*> paths;
  const char* state_path = nullptr;
  bool reset_state = false;
  const char* max_age_text = nullptr;
  int64_t max_age_ms = kDefaultMaxAgeMs;
  const char* csv_path = nullptr;
  const char* jsonl_path = nullptr;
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
      if (!d) return usage("--state-max-age needs a duration such as 90s, 30m, 24h or 7d");
      max_age_text = argv[++i];
      max_age_ms = *d;
      continue;
    }
    if (arg == "--state" || arg == "--csv" || arg == "--jsonl") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return usage(std::string(arg) + " needs a FILE");
      const char*& target = arg == "--state" ? state_path : arg == "--csv" ? csv_path : jsonl_path;
      if (target != nullptr && arg != "--state")
        return usage(std::string(arg) + " given twice: one log of each kind");
      target = argv[++i];
      continue;
    }
    if (arg == "--param" || arg == "--params") {
      if (i + 1 >= argc) return usage(std::string(arg) + " needs a value");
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
      if (!reason.empty()) return usage(reason);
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
  if (reset_state && state_path == nullptr) return usage("--reset-state needs --state FILE");
  if (max_age_text != nullptr && state_path == nullptr)
    return usage("--state-max-age needs --state FILE");
  if (csv_path != nullptr && jsonl_path != nullptr && names_standard_output(csv_path) &&
      names_standard_output(jsonl_path))
    return usage("only one log can go to standard output");

  if (const std::string reason = check_params(kDefaultParams, overrides); !reason.empty())
    return usage(reason);
  const eval_params params = overrides.over(kDefaultParams);

  // Every input is opened, and its first bytes read, before the first row, so that one
  // that cannot be read stops the replay before it writes anything.
  if (paths.empty()) paths.push_back("-");
  std::vector<replay_input> inputs;
  bool stdin_taken = false;
  int status = 0;
  const auto close_inputs = [&inputs] {
    for (const replay_input& input : inputs)
      if (input.in != stdin) std::fclose(input.in);
  };
  for (const char* path : paths) {
    replay_input input;
    input.given = path;
    if (std::string_view(path) == "-") {
      if (stdin_taken) {
        close_inputs();
        return usage("standard input ('-') given twice");
      }
      stdin_taken = true;
      input.in = stdin;
      input.name = "standard input";
    } else {
      input.in = std::fopen(path, "rb");
      if (input.in == nullptr) {
        std::fprintf(stderr, "kesto-replay: %s: %s\n", escape_controls(path).c_str(),
                     std::strerror(errno));
        close_inputs();
        return kExitNoInput;
      }
      input.name = escape_controls(path);
    }
    input.prefix.resize(kCsvLogStart.size());
    input.prefix.resize(std::fread(input.prefix.data(), 1, input.prefix.size(), input.in));
    const bool read_failed = std::ferror(input.in) != 0;
    const int err = errno;
    inputs.push_back(std::move(input));
    if (read_failed) {
      std::fprintf(stderr, "kesto-replay: %s: %s\n", inputs.back().name.c_str(),
                   std::strerror(err));
      close_inputs();
      return kExitNoInput;
    }
  }

  // A log, or a series: a file that holds nothing goes with either.
  const replay_input* a_log = nullptr;
  const replay_input* a_series = nullptr;
  for (const replay_input& input : inputs) {
    if (input.prefix.empty()) continue;
    (is_log(input) ? a_log : a_series) = &input;
  }
  if (a_log != nullptr && a_series != nullptr) {
    status = usage(a_log->name + " is a log and " + a_series->name +
                   " a series of resistances: replay them apart");
  } else if (a_log != nullptr && state_path != nullptr) {
    status = usage("--state continues a series of resistances; the runs of a log (" + a_log->name +
                   ") start as they started");
  }

  // The logs: new files, never one of the inputs nor each other, never written over.
  if (status == 0 && csv_path != nullptr && jsonl_path != nullptr &&
      !names_standard_output(csv_path) &&
      (std::string_view(csv_path) == jsonl_path ||
       (!file_identity(csv_path).empty() && file_identity(csv_path) == file_identity(jsonl_path))))
    status = usage("--csv " + escape_controls(csv_path) + " and --jsonl " +
                   escape_controls(jsonl_path) + " name the same file");
  replay_outputs out;
  for (const auto& [path, format, option] :
       {std::tuple{csv_path, log_format::csv, "--csv"},
        std::tuple{jsonl_path, log_format::jsonl, "--jsonl"}}) {
    if (status != 0 || path == nullptr) continue;
    const std::string name = path;
    const std::string identity = names_standard_output(name) ? "" : file_identity(name);
    for (const replay_input& input : inputs) {
      if (status == 0 && !identity.empty() && input.in != stdin &&
          file_identity(input.given) == identity)
        status = usage(std::string(option) + " " + escape_controls(name) + " is the input " +
                       input.name + ": a replay never writes over it");
    }
    if (status != 0) break;
    if (!identity.empty()) {
      std::fprintf(stderr, "kesto-replay: %s: exists; a replay writes only a new file\n",
                   escape_controls(name).c_str());
      status = kExitCannotCreate;
      break;
    }
    std::string error, warning;
    auto file = log_file::open(name, format, false, &error, &warning);
    if (file == nullptr) {
      std::fprintf(stderr, "kesto-replay: %s\n", escape_controls(error).c_str());
      status = kExitCannotCreate;
      break;
    }
    out.logs.emplace_back(std::move(file), format);
    out.to_console = false;
  }

  if (status == 0) {
    if (a_log != nullptr) {
      std::vector<log_input> logs;
      for (replay_input& input : inputs) logs.push_back({input.in, input.name, input.prefix});
      status = log_replay(overrides, out).run(std::move(logs));
    } else {
      status = replay_series_inputs(inputs, params, state_path, reset_state, max_age_ms, out);
    }
  }
  close_inputs();
  return status;
}
