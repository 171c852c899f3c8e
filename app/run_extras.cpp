#include "run_extras.h"

#include <cstdio>
#include <cstring>

#include "log_sink.h"
#include "platform.h"
#include "vimo_i2c.h"

#ifdef _WIN32
#include <io.h>
#else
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

  void report(const std::string& message) const {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    std::fflush(stderr);
  }

  // A failed log is reported once and dropped; the run then ends in order.
  bool each_log(bool (*call)(sample_sink&, const void*), const void* arg) {
    bool ok = true;
    for (auto& log : logs) {
      if (log == nullptr) continue;
      if (!call(*log, arg)) {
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

void run_extras::add_sink(std::unique_ptr<sample_sink> sink) { d_->console = std::move(sink); }

int run_extras::prepare(const run_config& cfg) {
  d_->cfg = cfg;
  d_->meta.start_ms = platform_utc_ms();
  d_->meta.sample_period_s = 3.0f;
  bool to_stdout = false;
  for (const auto& [path, is_csv] : {std::pair{cfg.csv, true}, std::pair{cfg.jsonl, false}}) {
    if (!path) continue;
    std::string error;
    auto file = log_file::open(*path, cfg.append, &error);
    if (file == nullptr) {
      d_->report(error);
      return kExitCannotCreate;
    }
    if (*path == "-") to_stdout = true;
    if (is_csv) {
      d_->logs.push_back(std::make_unique<csv_log>(std::move(file)));
    } else {
      d_->logs.push_back(std::make_unique<jsonl_log>(std::move(file)));
    }
  }
  if (to_stdout) {
    // The log has standard output to itself; everything else the program prints goes
    // to standard error.
    std::fflush(stdout);
    if (::dup2(2, 1) < 0) {
      d_->report(std::string("cannot move the report to standard error: ") + std::strerror(errno));
      return kExitCannotCreate;
    }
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
  d_->started = true;
  d_->each_log(
      [](sample_sink& s, const void* m) { return s.start(*static_cast<const run_metadata*>(m)); },
      &d_->meta);
  if (d_->console) d_->console->start(d_->meta);
  return true;
}

void run_extras::running(int64_t) {}

bool run_extras::publish(const sample& s) {
  const bool ok = d_->each_log(
      [](sample_sink& k, const void* v) { return k.write(*static_cast<const sample*>(v)); }, &s);
  if (d_->console) d_->console->write(s);
  return ok;
}

void run_extras::loop_ended(bool) {}

int run_extras::finish(const std::string& reason, int status, bool refused, bool sink_failed) {
  int final_status = status;
  if (status == 0 && (sink_failed || d_->log_failed)) final_status = kExitWriteError;
  (void)refused;
  if (d_->started) {
    const run_stop stop{reason, final_status};
    if (!d_->each_log(
            [](sample_sink& k, const void* v) { return k.stop(*static_cast<const run_stop*>(v)); },
            &stop) &&
        final_status == 0) {
      final_status = kExitWriteError;
    }
    if (d_->console) d_->console->stop(stop);
  }
  return final_status;
}
