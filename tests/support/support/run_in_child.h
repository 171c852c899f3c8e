// Code with private state from program start (the evaluation functions, the driver)
// runs once per process. To feed such code two series from the same start, a test runs
// one of them in a forked copy of itself: the child starts from the state as it was at
// the fork and sends its results back (trivially copyable values, as raw bytes).
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

template <class T>
std::vector<T> run_in_child(const std::function<std::vector<T>()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(fds[0]);
    const std::vector<T> out = fn();
    const auto* p = reinterpret_cast<const char*>(out.data());
    std::size_t left = out.size() * sizeof(T);
    while (left > 0) {
      const ssize_t n = write(fds[1], p, left);
      if (n <= 0) _exit(1);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::vector<char> bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || bytes.size() % sizeof(T) != 0)
    throw std::runtime_error("child run failed");
  std::vector<T> out(bytes.size() / sizeof(T));
  for (std::size_t i = 0; i < out.size(); ++i)
    std::memcpy(&out[i], bytes.data() + i * sizeof(T), sizeof(T));
  return out;
}
