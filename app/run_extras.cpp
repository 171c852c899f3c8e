#include "run_extras.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "http_sink.h"
#include "log_sink.h"
#include "output_queue.h"
#include "platform.h"
#include "quote.h"
#include "service_notify.h"
#include "state_file.h"
#include "vimo_i2c.h"

#ifdef _WIN32
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifndef KESTO_VERSION
#error "KESTO_VERSION must name the version of the project"
#endif

struct run_extras::impl {
  const char* program;
  run_config cfg;
  run_metadata meta;
  std::vector<std::unique_ptr<sample_sink>> logs;  // the sinks that keep samples
  std::unique_ptr<sample_sink> console;
  bool started = false;
  bool log_failed = false;
  bool refused = false;  // the saved state belongs to another sensor

  // The state file: what was read at the start, and how saving goes.
  std::unique_ptr<state_file_lock> lock;  // held from the start to the end of the run
  std::optional<state_record> saved;      // to restore once the sensor is identified
  uint64_t base_samples = 0;              // the samples the restored state had seen
  uint64_t run_samples = 0;
  bool running = false;
  int64_t last_save_mono_ms = 0;  // the interval is measured on the monotonic clock
  bool last_save_failed = false;

  http_sink* http = nullptr;  // owned by `logs`
  uint64_t bus_errors_seen = 0;
  void count_bus_errors() {
    if (http == nullptr) return;
    for (const uint64_t now = vimo_i2c_failures(); bus_errors_seen < now; ++bus_errors_seen)
      http->bus_error();
  }

  void save_state(int64_t now_ms) {
    state_record r;
    r.program = meta.program + " " + meta.version;
    r.sensor = sensor_identity{meta.product_id, meta.coeff};
    r.saved_ms = now_ms;
    r.params = meta.params;
    r.eval = capture_evaluation_state(base_samples + run_samples);
    std::string error;
    last_save_mono_ms = platform_monotonic_ms();
    last_save_failed = !save_state_file(*cfg.state, r, &error);
    if (last_save_failed) report(error);
  }

  // Every message with its outside text's control characters escaped.
  void report(const std::string& message) const {
    console::print(2, std::string(program) + ": " + escape_controls(message) + "\n");
  }

  // A failed log is reported once and dropped; the run then ends in order. A log on
  // standard output whose reader went away is dropped without a word, and the run ends
  // as when the report's reader goes: one rule for whatever standard output carried.
  template <typename Call>
  bool each_log(Call call) {
    bool ok = true;
    for (auto& log : logs) {
      if (log == nullptr) continue;
      if (!call(*log)) {
        if (const auto* queued = dynamic_cast<const queued_sink*>(log.get());
            queued != nullptr && queued->reader_gone()) {
          log.reset();
          platform_request_stop();
          continue;
        }
        report(log->error());
        log.reset();
        log_failed = true;
        ok = false;
      }
    }
    return ok;
  }
};

run_extras::run_extras(const char* program) : d_(std::make_unique<impl>()) {
  d_->program = program;
  d_->meta.program = program;
  d_->meta.version = KESTO_VERSION;
}

run_extras::~run_extras() = default;

void run_extras::set_console(std::unique_ptr<sample_sink> console) {
  d_->console = std::move(console);
}

namespace {

// What a named output is, so that two names of one file compare equal: the standard
// output, a file (device and inode), or a file still to be made (its directory and its
// name there, after the links that lead to it). Empty for a character device, which
// several outputs may share (/dev/null).
std::string output_identity(const std::string& path, bool is_log) {
  if (is_log && names_standard_output(path)) return "standard output";
#ifdef _WIN32
  return "path " + path;
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISCHR(st.st_mode)) return {};
    struct stat out {};
    if (is_log && S_ISREG(st.st_mode) && ::fstat(1, &out) == 0 && out.st_dev == st.st_dev &&
        out.st_ino == st.st_ino)
      return "standard output";
    return "file " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  int err = 0;
  const std::string target = follow_links(path, &err).value_or(path);
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (::stat(dir.c_str(), &st) == 0)
    return "new " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" + base;
  return "path " + target;
#endif
}

}  // namespace

int run_extras::prepare(const run_config& cfg) {
  d_->cfg = cfg;
  d_->meta.start_ms = platform_utc_ms();
  d_->meta.sample_period_s = 3.0f;
  d_->meta.params = cfg.params;
  // Two outputs on one file would write over each other: refused before anything is
  // opened, like any other usage error.
  {
    struct named {
      const char* option;
      const std::optional<std::string>& path;
      bool is_log;
      std::string identity;
    };
    named outputs[] = {{"--csv", cfg.csv, true, {}},
                       {"--jsonl", cfg.jsonl, true, {}},
                       {"--state", cfg.state, false, {}}};
    for (named& o : outputs)
      if (o.path) o.identity = output_identity(*o.path, o.is_log);
    for (std::size_t i = 0; i < std::size(outputs); ++i) {
      for (std::size_t j = i + 1; j < std::size(outputs); ++j) {
        const named& a = outputs[i];
        const named& b = outputs[j];
        if (!a.path || !b.path || a.identity.empty() || a.identity != b.identity) continue;
        d_->report(a.identity == "standard output"
                       ? std::string("only one log can go to standard output")
                       : std::string(a.option) + " " + *a.path + " and " + b.option + " " +
                             *b.path + " name the same file");
        console::print(2, std::string("Try '") + d_->program + " --help' for more information.\n");
        return kExitUsage;
      }
    }
  }
  bool to_stdout = false;
  for (const auto& [path, is_csv] : {std::pair{cfg.csv, true}, std::pair{cfg.jsonl, false}}) {
    if (!path) continue;
    std::string error;
    std::string warning;
    // A daily log opens its first day's file now, so that a refusal comes before the
    // bridge is touched.
    const std::string pattern = is_log_pattern(*path) ? *path : std::string();
    const std::string name = pattern.empty() ? *path : log_file_name(pattern, d_->meta.start_ms);
    const bool standard_output =
        names_standard_output(name) || output_identity(name, true) == "standard output";
    const log_format format = is_csv ? log_format::csv : log_format::jsonl;
    auto file = log_file::open(standard_output ? std::string("-") : name, format, cfg.append,
                               &error, &warning);
    if (file == nullptr) {
      d_->report(standard_output
                     ? std::string(is_csv ? "--csv " : "--jsonl ") + *path + ": " + error
                     : error);
      return kExitCannotCreate;
    }
    if (!warning.empty()) d_->report(warning);
    if (standard_output) to_stdout = true;
    // The name its messages give; a daily log's changes with the day.
    const std::string output = standard_output ? std::string("standard output") : *path;
    log_rotation rotation{pattern, format, cfg.append, d_->meta.start_ms,
                          [this](const std::string& w) { d_->report(w); }};
    std::unique_ptr<sample_sink> log;
    if (is_csv) {
      log = std::make_unique<csv_log>(std::move(file), std::move(rotation));
    } else {
      log = std::make_unique<jsonl_log>(std::move(file), std::move(rotation));
    }
    d_->logs.push_back(std::make_unique<queued_sink>(std::move(log), output));
  }
  if (cfg.state) {
    std::string error;
    d_->lock = state_file_lock::take(*cfg.state, &error);
    if (d_->lock == nullptr) {
      d_->report(error);
      return kExitCannotCreate;
    }
    remove_stale_state_temps(*cfg.state);
    if (!cfg.reset_state) {
      state_load load = load_state_file(*cfg.state);
      if (load.status == state_load_status::failed) {
        d_->report(load.error);
        return kExitBadData;
      }
      if (load.status == state_load_status::loaded) {
        const state_age_verdict age = check_state_age(*cfg.state, load.record.saved_ms,
                                                      d_->meta.start_ms, cfg.state_max_age_ms);
        if (!age.warning.empty()) d_->report(age.warning);
        if (age.restore) {
          // What was learned with other parameters would not continue this run's chain.
          const std::string refusal = check_state_params(*cfg.state, load.record, cfg.params);
          if (!refusal.empty()) {
            d_->report(refusal);
            return kExitBadData;
          }
          d_->saved = std::move(load.record);
        }
      }
    }
    if (!check_state_path_writable(*cfg.state, &error)) {
      d_->report(error);
      return kExitCannotCreate;
    }
    d_->meta.state.file = *cfg.state;
  }
  if (cfg.http) {
    http_address address;
    std::string error;
    // The option parser has checked the address already.
    if (!parse_http_address(*cfg.http, cfg.http_option, &address, &error)) {
      d_->report(error);
      return kExitUsage;
    }
    auto sink = open_http(address, cfg.http_option, KESTO_VERSION, &error);
    if (sink == nullptr) {
      d_->report(error);
      return kExitCannotCreate;
    }
    d_->http = sink.get();
    d_->logs.push_back(std::move(sink));
  }
  if (to_stdout) {
    // The log has standard output to itself; everything else the program prints goes
    // to standard error.
    std::fflush(stdout);
    if (::dup2(2, 1) < 0) {
      d_->report(std::string("cannot move the report to standard error: ") + std::strerror(errno));
      return kExitCannotCreate;
    }
    console::streams_moved();
  }
  return 0;
}

void run_extras::opened(const vimo_channel_info& channel) {
  d_->meta.bridge_name = channel.name;
  d_->meta.location_id = channel.location_id;
  d_->meta.channel = channel.channel;
}

bool run_extras::identified(const kesto_device& dev) {
  d_->meta.product_id = dev.product_id;
  for (std::size_t i = 0; i < d_->meta.coeff.size(); ++i) d_->meta.coeff[i] = dev.coeff[i];
  if (d_->saved) {
    const std::string refusal =
        d_->saved->sensor ? check_state_sensor(*d_->cfg.state, *d_->saved,
                                               sensor_identity{d_->meta.product_id, d_->meta.coeff})
                          : std::string();
    if (!refusal.empty()) {
      d_->report(refusal);
      d_->refused = true;
      return false;
    }
    restore_evaluation_state(d_->saved->eval);
    d_->base_samples = d_->saved->eval.samples;
    d_->meta.state.restored = true;
    d_->meta.state.saved_ms = d_->saved->saved_ms;
    d_->meta.state.samples = d_->saved->eval.samples;
    d_->meta.state.values = state_values(d_->saved->eval);
  }
  d_->started = true;
  d_->each_log([this](sample_sink& s) { return s.start(d_->meta); });
  if (d_->console) d_->console->start(d_->meta);
  service_ready();
  return true;
}

void run_extras::running() {
  d_->running = true;
  d_->last_save_mono_ms = platform_monotonic_ms();
}

bool run_extras::publish(const sample& s) {
  ++d_->run_samples;
  d_->count_bus_errors();
  const bool ok = d_->each_log([&s](sample_sink& k) { return k.write(s); });
  if (d_->console) d_->console->write(s);
  // From the loop itself: a loop stuck in a bridge call sends none, and systemd acts.
  service_watchdog();
  if (d_->cfg.state && platform_monotonic_ms() - d_->last_save_mono_ms >= d_->cfg.state_interval_ms)
    d_->save_state(s.time_ms);
  // A log that already failed at its start (its metadata could not be written) ends the
  // run as surely as one that fails on a row.
  return ok && !d_->log_failed;
}

void run_extras::loop_ended() {
  service_stopping();
  d_->count_bus_errors();
  // Saved before the shut-down: what was learned must not wait on the power-off.
  if (d_->cfg.state && d_->running) d_->save_state(platform_utc_ms());
}

int run_extras::finish(const std::string& reason, int status) {
  int final_status = status;
  if (status == 0 && d_->refused) final_status = kExitBadData;
  if (status == 0 && (d_->log_failed || d_->last_save_failed)) final_status = kExitWriteError;
  if (d_->started) {
    const run_stop stop{reason, final_status};
    if (!d_->each_log([&stop](sample_sink& k) { return k.stop(stop); }) && final_status == 0) {
      final_status = kExitWriteError;
    }
    if (d_->console) d_->console->stop(stop);
  }
  // A program ended by a signal dies by it without destructors: the pages get the end of
  // the run now.
  if (d_->http != nullptr) d_->http->close();
  // The last save is behind; a run that ends by its signal never returns from here.
  d_->lock.reset();
  // The logs are closed before the program ends, by a signal or not: a log this run
  // created and never wrote to is removed.
  std::erase_if(d_->logs, [this](const auto& log) { return log.get() != d_->http; });
  return final_status;
}
