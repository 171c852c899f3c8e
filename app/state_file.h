// The state file: what the evaluation has learned (the baseline, the eCO2 correction, the
// odor mean), kept across runs so that a restart goes on where the last run stopped.
//
// A text file, one `name = value` per line, every line ending in '\n':
//   format = kesto-eval state
//   version = 2
//   program = kesto-eval-sim 0.1.0
//   product = 0x2310                       ("none": saved by kesto-replay, no sensor)
//   coefficients = 0x12 0x34 0x56 0x78 0x9a 0xbc
//   saved = 2026-01-01T00:10:00.250Z
//   samples = 200
//   r_cda.r_cda_last = 150000              (a double, "%.17g")
//   eco2.sample_number = 5
//   eco2.prev_conc_tvoc_filt[0] = 0        (floats "%.9g": they read back to the same bits)
//   ...
//   parameters = tvoc.scale=680034 ...    (what the state was learned with, as the logs
//                                          list them; a file without it: the defaults)
//   checksum = crc32 1a2b3c4d              (of every byte before this line)
// The format and version lines come first and the checksum last; the other names may
// come in any order, each exactly once. Version 1 is the same without the checksum; it
// is still read, and saved as version 2. Reading never changes the file; saving
// replaces it atomically.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "eco2.h"
#include "odor.h"
#include "params.h"
#include "r_cda.h"

// Files larger than this are refused without being parsed.
inline constexpr std::size_t kStateFileMaxBytes = 64 * 1024;
inline constexpr int kStateFileVersion = 2;  // what is saved; version 1 is read too

// The sensor a state belongs to, as identification read it.
struct sensor_identity {
  uint16_t product_id = 0;
  std::array<uint8_t, 6> coeff{};
  bool operator==(const sensor_identity&) const = default;
};

// Everything the evaluation chain carries from one sample to the next, and how many
// samples it has seen (over every run that continued it).
struct evaluation_state {
  uint64_t samples = 0;
  r_cda_state r_cda{};
  eco2_state eco2{};
  odor_state odor{};
};

// One state file's content.
struct state_record {
  std::string program;                    // the saving program's name and version
  std::optional<sensor_identity> sensor;  // none: saved without a sensor (kesto-replay)
  int64_t saved_ms = 0;                   // UTC milliseconds since 1970
  eval_params params = kDefaultParams;    // what the state was learned with
  evaluation_state eval;
};

// Reads the chain's state out of the algorithms; `samples` is the count to save with it.
evaluation_state capture_evaluation_state(uint64_t samples);
// Puts a state back into the algorithms; the next sample continues it exactly.
void restore_evaluation_state(const evaluation_state& state);

// The state's variables, each name as the file gives it and its value as the file writes
// it ("samples" first, then "r_cda.r_cda_last", ...).
std::vector<std::pair<std::string, std::string>> state_values(const evaluation_state& state);

// The state from its variables as state_values() gives them (a restored run's log lists
// them so): every one of them, each once, in any order. False with *error ("NAME: VALUE is
// not a number", "NAME missing", "unknown name NAME") when they do not make a state.
bool state_from_values(const std::vector<std::pair<std::string, std::string>>& values,
                       evaluation_state* out, std::string* error);

// The file's text for `record`.
std::string format_state(const state_record& record);

// Parses a whole file's text. On failure returns false and sets `error` to
// "line N: REASON" (N counts from 1).
bool parse_state(std::string_view text, state_record* out, std::string* error);

enum class state_load_status {
  absent,  // FILE does not exist: start fresh
  loaded,  // `record` holds the file's state
  failed,  // `error` says why ("FILE: line N: REASON" or "FILE: cannot read: REASON")
};

struct state_load {
  state_load_status status = state_load_status::absent;
  state_record record;
  std::string error;
};

// A restored variable the evaluation chain cannot have produced with these parameters:
// the variable's name and why, for "FILE: line N: NAME: VALUE is implausible: WHY".
struct state_implausible {
  const char* name;
  std::string reason;
};
std::optional<state_implausible> find_implausible(const evaluation_state& state,
                                                  const eco2_params& eco2, const odor_params& odor);

// Reads and checks FILE (its text, its checksum and the plausibility of every variable
// with the parameters it was learned with). Opens it for reading only.
state_load load_state_file(const std::string& path);

// Replaces FILE with `record` atomically: a new file beside it (unique name, created
// exclusively), written and flushed to the disk, renamed over FILE, then the directory
// flushed. A run killed at any moment leaves the old file or the new one. When FILE is
// a symbolic link, the file it leads to is replaced in that file's directory and the
// link stays; the new file gets the old one's mode and, as far as the system allows,
// its owner. On failure `error` is "FILE: REASON"; a failure before the rename removes
// the new file and leaves FILE as it was, one after it (flushing the directory) leaves
// the new state in FILE.
bool save_state_file(const std::string& path, const state_record& record, std::string* error);

// Whether a state can be saved at FILE: its directory exists and a file can be created
// there (one is created and removed again), and FILE is not a directory. On failure
// `error` is "FILE: REASON". For the start, before the bridge is opened.
bool check_state_path_writable(const std::string& path, std::string* error);

// The lock a run holds on its state file from its start to its end, so that two runs
// never save over each other's learning: FILE.lock beside the file FILE leads to,
// locked, holding the holder's process ID. The lock goes with the process, however it
// ends; the lock file is removed when the lock is released (POSIX).
class state_file_lock {
 public:
  // Null when the lock is held by another process ("FILE: in use by process N (its lock
  // LOCKFILE)") or cannot be created ("FILE: cannot create a file in DIR: REASON").
  static std::unique_ptr<state_file_lock> take(const std::string& path, std::string* error);
  ~state_file_lock();
  state_file_lock(const state_file_lock&) = delete;
  state_file_lock& operator=(const state_file_lock&) = delete;

 private:
  state_file_lock(intptr_t handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  intptr_t handle_;
  std::string name_;
};

// The file `path` leads to through its symbolic links, a missing last one included
// (POSIX; elsewhere `path`). Null with *err set for a loop of links.
std::optional<std::string> follow_links(const std::string& path, int* err);

// Removes the temporary files beside FILE that saves of processes no longer running
// left behind (a save killed half-way). Call with the lock held.
void remove_stale_state_temps(const std::string& path);

// Empty when `record` was saved for `sensor`, or for none (by kesto-replay); otherwise
// the refusal:
// "FILE: saved for another sensor (product 0xHHHH, coefficients 0xHH ...); use
// --reset-state to start fresh" (the file's identity).
std::string check_state_sensor(const std::string& path, const state_record& record,
                               const sensor_identity& sensor);

// Empty when `record` was learned with `params`; otherwise the refusal, naming every
// parameter that differs with the file's value and the run's:
// "FILE: learned with other parameters (odor.threshold=1.29999995, now 1.20000005); use
// --reset-state to start fresh".
std::string check_state_params(const std::string& path, const state_record& record,
                               const eval_params& params);

struct state_age_verdict {
  bool restore = true;
  std::string warning;  // empty, or a line for stderr: "FILE: ..."
};

// How far a save time may lie ahead of the clock without a word: a run that ended a
// moment ago on a clock that runs on (the simulator's virtual one, a host whose time is
// slewed) saves "later" by some milliseconds; a clock that was set back is off by more.
inline constexpr int64_t kClockStepToleranceMs = 60'000;

// Whether a state saved at `saved_ms` is still to be restored at `now_ms`: not when it is
// older than `max_age_ms` (warning, start fresh); a save time more than
// kClockStepToleranceMs in the future (a clock set back) is restored with a warning.
state_age_verdict check_state_age(const std::string& path, int64_t saved_ms, int64_t now_ms,
                                  int64_t max_age_ms);

// A duration for messages, largest unit first: "7d", "1h30m", "2.5s", "0s".
std::string format_state_duration(int64_t ms);
