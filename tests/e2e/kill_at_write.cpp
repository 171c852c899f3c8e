// Preloaded into a program under test: the process kills itself with SIGKILL just before
// the N-th write() whose bytes begin with a given text, so that a test can stop a run at
// an exact point between two of its writes (a rotation of its logs, say) and look at what
// it left behind. KESTO_KILL_AT_WRITE=TEXT, KESTO_KILL_AT_COUNT=N (default 1).
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

using write_fn = ssize_t (*)(int, const void*, size_t);

unsigned long g_seen = 0;

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  static const auto real = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
  static const char* const text = std::getenv("KESTO_KILL_AT_WRITE");
  static const char* const count = std::getenv("KESTO_KILL_AT_COUNT");
  if (text != nullptr) {
    const size_t len = std::strlen(text);
    if (n >= len && std::memcmp(buf, text, len) == 0 &&
        ++g_seen == (count != nullptr ? std::strtoul(count, nullptr, 10) : 1UL)) {
      ::kill(::getpid(), SIGKILL);
    }
  }
  return real(fd, buf, n);
}
