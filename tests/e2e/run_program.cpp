/*
 * Starts a child with posix_spawn, feeds it optional input, and gathers both output streams until
 * they end or time runs out. The environment and argument strings are built first, because the
 * spawn call takes only pointers into them. After the spawn, one poll loop drains both pipes
 * together, so a child filling one is not stuck while the other is read. The child is reaped last,
 * which yields its exit code or signal.
 */
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace {

// The map holds one value per name, so applying the test's entries after the inherited ones lets
// them win. The prefix is stripped before that step; done afterwards, it would drop the test's own
// settings too.
std::vector<std::string> child_environment(const program_options& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // The simulator's knobs come only from the test.
  for (auto it = env.begin(); it != env.end();) {
    it = it->first.rfind("KESTO_SIM_", 0) == 0 ? env.erase(it) : std::next(it);
  }
  for (const auto& [k, v] : opts.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

program_run run_program(const std::string& path, const program_options& opts) {
  int out_pipe[2];
  int err_pipe[2];
  int in_pipe[2] = {-1, -1};
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (opts.input) {
    if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The input is in the pipe before the program starts, so it sees it from its first
    // key test on (the inputs are small: a pipe takes them without blocking).
    const std::string& in = *opts.input;
    std::size_t done = 0;
    while (done < in.size()) {
      const ssize_t n = write(in_pipe[1], in.data() + done, in.size() - done);
      if (n <= 0) throw std::runtime_error("write to the input pipe");
      done += static_cast<std::size_t>(n);
    }
    // With no write end left open, the child reads end-of-file right after the last input byte.
    close(in_pipe[1]);
    in_pipe[1] = -1;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.input) {
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  // The duplicates on 1 and 2 do not carry O_CLOEXEC, so they survive the exec while the original
  // pipe descriptors close.
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // File actions run in the order added, so these closes must follow the redirections they undo.
  for (const int fd : opts.closed_fds) posix_spawn_file_actions_addclose(&fa, fd);

  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = child_environment(opts);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held a write end, read would never report end-of-file and the loop would run
  // to the deadline.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (in_pipe[0] >= 0) close(in_pipe[0]);
  if (rc != 0) throw std::runtime_error("posix_spawn " + path + ": " + std::strerror(rc));

  program_run run;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(opts.timeout_s));
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    // Recomputed each round, so steady output cannot extend the limit; under one millisecond
    // truncates to 0 and counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      run.timed_out = true;
      break;
    }
    const int n = poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(got));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors and clears their revents, so the other stream can go on
        // alone.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }

  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) run.exit_code = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) run.signal = WTERMSIG(wstatus);
  return run;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string temp_path(const std::string& name) {
  const char* base = std::getenv("TMPDIR");
  const std::string dir = base != nullptr ? base : "/tmp";
  // With TMPDIR unset, process 4321 and name "trace" give "/tmp/kesto-4321-trace"; repeating the
  // name gives the same path.
  return dir + "/kesto-" + std::to_string(getpid()) + "-" + name;
}
