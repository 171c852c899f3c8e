// Runs a built program in a child process with a chosen environment and input, and
// collects what a user would see: standard output, standard error and how it ended.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

struct program_run {
  std::string out;
  std::string err;
  int exit_code = -1;      // valid when signal == 0
  int signal = 0;          // the signal that ended the process, 0 if it exited
  bool timed_out = false;  // killed by the runner's safety net
};

struct program_options {
  std::vector<std::string> args;
  // Added to (or overriding) the runner's environment; std::nullopt removes a variable.
  // Every KESTO_SIM_ variable of the runner's own environment is removed first.
  std::map<std::string, std::optional<std::string>> env;
  // Bytes written to the child's standard input before it is closed; std::nullopt runs
  // the child with /dev/null as standard input.
  std::optional<std::string> input;
  // Standard descriptors (0, 1, 2) the child starts with closed instead.
  std::vector<int> closed_fds;
  double timeout_s = 60.0;
};

program_run run_program(const std::string& path, const program_options& opts);

// Reads a whole file; empty when it does not exist.
std::string read_file(const std::string& path);
// Writes a whole file.
void write_file(const std::string& path, const std::string& text);
// A fresh path for a temporary file of this test process.
std::string temp_path(const std::string& name);
