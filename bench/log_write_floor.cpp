// The floor of a log's cost inside a run: preloaded into kesto-eval-sim running without a
// log, it writes the lines of a log file to a new file opened as the logs open theirs
// (O_APPEND), one write() a line after each write() of the console's to standard
// output (one a report): the log's own write calls, of the same lengths and at the same moments of
// the run, with nothing of the log around them. bench/long_runs.py takes the run's CPU time with
// these writes less the same run that only reads the lines in.
//   KESTO_FLOOR_LINES=IN   the log whose lines are written (read in at start)
//   KESTO_FLOOR_OUT=OUT    the new file they go to; unset: read IN, write nothing
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace {

using write_fn = ssize_t (*)(int, const void*, std::size_t);
write_fn g_write = nullptr;
std::vector<char> g_text;
std::vector<std::size_t> g_ends;  // one past each line's line feed
std::size_t g_next = 0;
int g_out = -1;

__attribute__((constructor)) void start() {
  g_write = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
  const char* in = std::getenv("KESTO_FLOOR_LINES");
  const int fd = in != nullptr ? ::open(in, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return;
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) g_text.insert(g_text.end(), buf, buf + n);
  ::close(fd);
  for (std::size_t i = 0; i < g_text.size(); ++i) {
    if (g_text[i] == '\n') g_ends.push_back(i + 1);
  }
  const char* out = std::getenv("KESTO_FLOOR_OUT");
  if (out != nullptr) g_out = ::open(out, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, std::size_t size) {
  const ssize_t r = g_write(fd, data, size);
  if (fd == STDOUT_FILENO && g_out >= 0 && g_next < g_ends.size()) {
    const std::size_t begin = g_next == 0 ? 0 : g_ends[g_next - 1];
    if (g_write(g_out, g_text.data() + begin, g_ends[g_next] - begin) < 0) g_out = -1;
    ++g_next;
  }
  return r;
}
