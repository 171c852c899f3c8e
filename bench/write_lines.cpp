// The floor of a log's cost: the write calls themselves. Writes each line of a file with
// one write() to a new file, as the logs write their rows, and nothing else.
// Usage: write_lines IN OUT
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: write_lines IN OUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!in || fd < 0) {
    std::fprintf(stderr, "write_lines: cannot read %s or create %s\n", argv[1], argv[2]);
    return 1;
  }
  for (std::size_t from = 0; from < text.size();) {
    std::size_t end = text.find('\n', from);
    end = end == std::string::npos ? text.size() : end + 1;
    if (::write(fd, text.data() + from, end - from) != static_cast<ssize_t>(end - from)) {
      std::perror("write_lines");
      return 1;
    }
    from = end;
  }
  return ::close(fd) == 0 ? 0 : 1;
}
