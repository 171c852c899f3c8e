// Runs a built program with a given standard input and collects what a user would see.
#pragma once

#include <string>
#include <vector>

struct tool_run {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when the program did not exit normally
};

// `input` becomes the program's standard input; `stdout_path`, when set, receives the
// program's standard output instead of the capture (e.g. /dev/full).
tool_run run_tool(const std::string& program, const std::vector<std::string>& args,
                  const std::string& input, const std::string& stdout_path = "");

// A fresh path in a directory private to this test process.
std::string scratch_path(const std::string& name);
void write_text(const std::string& path, const std::string& text);
