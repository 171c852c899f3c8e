/*
 * Runs a program as a child process with regular files as its standard streams and returns its
 * output and exit status. The input is written first, and the captures are read only after the
 * child has ended, so no pipe can fill up and block it. Scratch files share one directory per
 * process, made on first use.
 */
#include "run_tool.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

std::string made_dir;

std::string scratch_dir() {
  if (made_dir.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string templ =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/replay-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs this writable copy.
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    made_dir = templ;
    // rmdir removes only an empty directory, so files made through scratch_path must be gone by
    // exit.
    std::atexit([] { rmdir(made_dir.c_str()); });
  }
  return made_dir;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string scratch_path(const std::string& name) { return scratch_dir() + "/" + name; }

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

tool_run run_tool(const std::string& program, const std::vector<std::string>& args,
                  const std::string& input, const std::string& stdout_path) {
  static int runs = 0;
  const std::string tag = std::to_string(++runs);
  const std::string in_path = scratch_path("in-" + tag);
  const std::string out_path = stdout_path.empty() ? scratch_path("out-" + tag) : stdout_path;
  const std::string err_path = scratch_path("err-" + tag);
  write_text(in_path, input);

  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_s, which must not change before execv.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int in = open(in_path.c_str(), O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit skips the atexit handler inherited from the parent, which would try to remove the
    // shared directory.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  tool_run r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (stdout_path.empty()) r.out = read_text(out_path);
  r.err = read_text(err_path);
  std::remove(in_path.c_str());
  // A caller's stdout_path, perhaps a device, is neither read nor removed.
  if (stdout_path.empty()) std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return r;
}
