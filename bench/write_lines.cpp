// The floor of a log's cost: the write calls themselves. Writes each line of a file with
// one write() to a new file opened as the logs open theirs (O_APPEND), and nothing else,
// and prints the CPU time (user + system) of those writes alone: reading the file in and
// the program's start-up are not part of what a log's row costs.
// Usage: write_lines IN OUT   prints "cpu_s SECONDS lines N"
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

double cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: write_lines IN OUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0644);
  if (!in || fd < 0) {
    std::fprintf(stderr, "write_lines: cannot read %s or create %s\n", argv[1], argv[2]);
    return 1;
  }
  // Where each line ends, found before the clock starts.
  std::vector<std::size_t> ends;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t end = text.find('\n', from);
    end = end == std::string::npos ? text.size() : end + 1;
    ends.push_back(end);
    from = end;
  }
  const double start = cpu_s();
  std::size_t from = 0;
  for (const std::size_t end : ends) {
    if (::write(fd, text.data() + from, end - from) != static_cast<ssize_t>(end - from)) {
      std::perror("write_lines");
      return 1;
    }
    from = end;
  }
  const double spent = cpu_s() - start;
  if (::close(fd) != 0) return 1;
  std::printf("cpu_s %.6f lines %zu\n", spent, ends.size());
  return 0;
}
