#include "log_sink.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "params.h"
#include "replay_text.h"
#include "utc_time.h"

#ifdef _WIN32
#include <io.h>
#define KESTO_O_BINARY O_BINARY
#else
#include <unistd.h>
#define KESTO_O_BINARY 0
#endif

namespace {

std::string reason_of(int err) { return std::strerror(err); }

// "%.9g" of a float (reads back to the same float); non-finite values as nan, inf, -inf.
std::string float_text(float v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char text[kReplayNumberMax];
  return std::string(text, format_replay_float(text, v));
}

// A JSON number that reads back to the same float: the double nearest to the "%.9g"
// text, which the JSON writer prints as that text; null when not finite.
nlohmann::ordered_json json_float(float v) {
  if (!std::isfinite(v)) return nullptr;
  return std::strtod(float_text(v).c_str(), nullptr);
}

std::string coeff_text(const run_metadata& m) {
  std::string s;
  char b[8];
  for (std::size_t i = 0; i < m.coeff.size(); ++i) {
    std::snprintf(b, sizeof b, "%s0x%02x", i == 0 ? "" : " ", m.coeff[i]);
    s += b;
  }
  return s;
}

std::string parameters_text() {
  std::string s;
  const auto add = [&s](const char* name, const std::string& v) {
    if (!s.empty()) s += ' ';
    s.append(name).append("=").append(v);
  };
  add("tvoc.scale", float_text(kTvocParams.scale));
  add("tvoc.alpha", float_text(kTvocParams.alpha));
  add("eco2.min", std::to_string(kEco2Params.eco2_min));
  add("eco2.max", std::to_string(kEco2Params.eco2_max));
  add("eco2.tvoc_gain", float_text(kEco2Params.tvoc_gain));
  add("eco2.rise_limit", float_text(kEco2Params.rise_limit));
  add("eco2.fall_limit", float_text(kEco2Params.fall_limit));
  add("odor.alpha", float_text(kOdorParams.alpha));
  add("odor.stop_delay", std::to_string(kOdorParams.stop_delay));
  add("odor.threshold", float_text(kOdorParams.threshold));
  add("odor.tau", std::to_string(kOdorParams.tau));
  add("odor.warmup_samples", std::to_string(kOdorParams.warmup_samples));
  return s;
}

nlohmann::ordered_json parameters_json() {
  return {{"tvoc",
           {{"scale", json_float(kTvocParams.scale)}, {"alpha", json_float(kTvocParams.alpha)}}},
          {"eco2",
           {{"min", kEco2Params.eco2_min},
            {"max", kEco2Params.eco2_max},
            {"tvoc_gain", json_float(kEco2Params.tvoc_gain)},
            {"rise_limit", json_float(kEco2Params.rise_limit)},
            {"fall_limit", json_float(kEco2Params.fall_limit)}}},
          {"odor",
           {{"alpha", json_float(kOdorParams.alpha)},
            {"stop_delay", kOdorParams.stop_delay},
            {"threshold", json_float(kOdorParams.threshold)},
            {"tau", kOdorParams.tau},
            {"warmup_samples", kOdorParams.warmup_samples}}}};
}

}  // namespace

std::unique_ptr<log_file> log_file::open(const std::string& path, bool append, std::string* error) {
  if (path == "-") {
    std::fflush(stdout);
    const int fd = ::dup(1);
    if (fd < 0) {
      *error = "standard output: " + reason_of(errno);
      return nullptr;
    }
    return std::unique_ptr<log_file>(new log_file(fd, "standard output", true));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      if (!append) {
        *error = path + ": exists; use --append to add to it";
        return nullptr;
      }
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | KESTO_O_BINARY);
      if (fd < 0) {
        *error = path + ": " + reason_of(errno);
        return nullptr;
      }
      struct stat now {};
      const bool empty = ::fstat(fd, &now) == 0 && now.st_size == 0;
      return std::unique_ptr<log_file>(new log_file(fd, path, empty));
    }
    if (S_ISDIR(st.st_mode)) {
      *error = path + ": " + reason_of(EISDIR);
      return nullptr;
    }
    // A character device, a pipe: written as a stream.
    const int fd = ::open(path.c_str(), O_WRONLY | KESTO_O_BINARY);
    if (fd < 0) {
      *error = path + ": " + reason_of(errno);
      return nullptr;
    }
    return std::unique_ptr<log_file>(new log_file(fd, path, true));
  }
  // O_EXCL: a file that appears between the test and the open is never overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | KESTO_O_BINARY, 0666);
  if (fd < 0) {
    *error =
        path + ": " +
        (errno == EEXIST ? std::string("exists; use --append to add to it") : reason_of(errno));
    return nullptr;
  }
  return std::unique_ptr<log_file>(new log_file(fd, path, true, true));
}

log_file::~log_file() {
  ::close(fd_);
  if (created_ && !written_) std::remove(name_.c_str());
}

bool log_file::write(std::string_view text) {
  if (failed_) return false;
  written_ = true;
  while (!text.empty()) {
    const auto n = ::write(fd_, text.data(), static_cast<unsigned>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      error_ = name_ + ": " + reason_of(n < 0 ? errno : EIO);
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string format_product(uint16_t product_id) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%04x", product_id);
  return b;
}

std::string format_state_origin(const state_origin& s) {
  if (s.file.empty()) return "none";
  if (!s.restored) return "fresh";
  return "restored from " + s.file + " saved " + format_utc_ms(s.saved_ms) + " after " +
         std::to_string(s.samples) + " samples";
}

std::string csv_row(const sample& s) {
  std::string row = format_utc_ms(s.time_ms);
  row += ',';
  row += std::to_string(s.number);
  for (const float v : {s.rmox, s.r_cda, s.tvoc}) row.append(",").append(float_text(v));
  row.append(",").append(std::to_string(s.iaq));
  row.append(",").append(float_text(s.eco2));
  row.append(",").append(std::to_string(s.odor));
  row.append(s.warmup ? ",1" : ",0");
  return row;
}

bool csv_log::start(const run_metadata& m) {
  std::string t;
  t += "# program: " + m.program + " " + m.version + "\n";
  t += "# start: " + format_utc_ms(m.start_ms) + "\n";
  t += "# bridge: \"" + m.bridge_name + "\" location " + std::to_string(m.location_id) +
       " channel " + m.channel + "\n";
  t += "# product: " + format_product(m.product_id) + "\n";
  t += "# coefficients: " + coeff_text(m) + "\n";
  t += "# parameters: " + parameters_text() + "\n";
  t += "# sample_period_s: " + float_text(m.sample_period_s) + "\n";
  t += "# state: " + format_state_origin(m.state) + "\n";
  if (file_->starts_empty()) t += "time,sample,rmox,r_cda,tvoc,iaq,eco2,odor,warmup\n";
  return file_->write(t);
}

bool csv_log::write(const sample& s) { return file_->write(csv_row(s) + "\n"); }

bool csv_log::stop(const run_stop& stop) {
  return file_->write("# stop: " + stop.reason +
                      " exit_status=" + std::to_string(stop.exit_status) + "\n");
}

bool jsonl_log::start(const run_metadata& m) {
  nlohmann::ordered_json j;
  j["type"] = "start";
  j["program"] = m.program;
  j["version"] = m.version;
  j["start"] = format_utc_ms(m.start_ms);
  j["bridge"] = {{"name", m.bridge_name}, {"location", m.location_id}, {"channel", m.channel}};
  j["product"] = format_product(m.product_id);
  j["coefficients"] = m.coeff;
  j["parameters"] = parameters_json();
  j["sample_period_s"] = json_float(m.sample_period_s);
  if (m.state.file.empty()) {
    j["state"] = nullptr;
  } else if (!m.state.restored) {
    j["state"] = {{"file", m.state.file}, {"restored", false}};
  } else {
    j["state"] = {{"file", m.state.file},
                  {"restored", true},
                  {"saved", format_utc_ms(m.state.saved_ms)},
                  {"samples", m.state.samples}};
  }
  // Invalid UTF-8 in a name (a file name) is replaced, never a reason to lose the line.
  return file_->write(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                      "\n");
}

bool jsonl_log::write(const sample& s) {
  nlohmann::ordered_json j;
  j["type"] = "sample";
  j["time"] = format_utc_ms(s.time_ms);
  j["sample"] = s.number;
  j["rmox"] = json_float(s.rmox);
  j["r_cda"] = json_float(s.r_cda);
  j["tvoc"] = json_float(s.tvoc);
  j["iaq"] = s.iaq;
  j["eco2"] = json_float(s.eco2);
  j["odor"] = s.odor;
  j["warmup"] = s.warmup;
  return file_->write(j.dump() + "\n");
}

bool jsonl_log::stop(const run_stop& stop) {
  nlohmann::ordered_json j;
  j["type"] = "stop";
  j["reason"] = stop.reason;
  j["exit_status"] = stop.exit_status;
  return file_->write(j.dump() + "\n");
}
