// What a run produces and how it reaches everything that shows or keeps it: one sample
// record per result, the run's metadata at its start and how it ended at its stop.
// The console report, the CSV and JSON Lines logs and the metrics endpoint are sinks;
// the measurement loop knows them only through `sample_sink`.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "params.h"

// One evaluated result of the sensor.
struct sample {
  int64_t time_ms = 0;  // when the result was read: UTC, milliseconds since 1970
  uint64_t number = 0;  // 1 for the run's first result
  float rmox = 0.0f;    // ohms
  float r_cda = 0.0f;   // ohms
  float tvoc = 0.0f;    // mg/m^3
  uint8_t iaq = 0;      // 1..5
  float eco2 = 0.0f;
  int32_t odor = 0;     // 0 off, 1 on
  bool warmup = false;  // a stateful stage was still in its start-up for this sample
};

// Where a run's state came from (the state file), as the logs report it.
struct state_origin {
  bool restored = false;
  std::string file;      // empty: no state file in use
  int64_t saved_ms = 0;  // when restored: the save time (UTC ms)
  uint64_t samples = 0;  // when restored: the samples the state had seen
  // When restored: the state's variables as the state file names and writes them
  // ("r_cda.r_cda_last", "150000"), so that a log says exactly where its run started.
  std::vector<std::pair<std::string, std::string>> values;
};

// Known once the sensor has been identified.
struct run_metadata {
  std::string program;   // "kesto-eval", "kesto-eval-sim", "kesto-replay"
  std::string version;   // the project's version
  int64_t start_ms = 0;  // the program's start (UTC ms)
  std::string bridge_name;
  uint32_t location_id = 0;
  std::string channel;
  uint16_t product_id = 0;
  std::array<uint8_t, 6> coeff{};
  float sample_period_s = 3.0f;
  eval_params params = kDefaultParams;  // the parameters the run evaluates with
  state_origin state;
  std::string input;  // kesto-replay: the file it replayed (empty otherwise)
  // False when no start, bridge or sensor is known (kesto-replay of a bare series of
  // resistances): the logs then leave those out.
  bool has_source = true;
};

// How a run ended. `reason` is "key", "count", "duration", a signal's name ("SIGTERM"),
// "error N" (a driver result) or "write" (a log could not be written).
struct run_stop {
  std::string reason;
  int exit_status = 0;
};

class sample_sink {
 public:
  virtual ~sample_sink() = default;
  // Each returns false when the sink can no longer do its job (a write failed); the run
  // then ends in order. `error()` says why, with the sink's file name.
  virtual bool start(const run_metadata& meta) = 0;
  virtual bool write(const sample& s) = 0;
  virtual bool stop(const run_stop& stop) = 0;
  virtual std::string error() const { return {}; }
};
