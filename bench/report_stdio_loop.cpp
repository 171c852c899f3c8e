// The baselines of the report benchmark, over the same file as kesto-report: for CSV the
// least any reader of the log does (fgets, and strtof or strtoull on every field); for
// JSON Lines the JSON library's document parse of every line. Prints the rows and a sum,
// so that nothing is optimised away.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "csv") != 0 && std::strcmp(argv[1], "jsonl") != 0)) {
    std::fprintf(stderr, "usage: report_stdio_loop csv|jsonl FILE\n");
    return 2;
  }
  const bool csv = std::strcmp(argv[1], "csv") == 0;
  std::FILE* in = std::fopen(argv[2], "r");
  if (in == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  char line[1024];
  unsigned long rows = 0;
  double sum = 0;
  while (std::fgets(line, sizeof line, in) != nullptr) {
    if (csv) {
      if (line[0] == '#' || line[0] == 't') continue;  // comments, the header
      char* p = std::strchr(line, ',');                // after the time
      if (p == nullptr) continue;
      sum += static_cast<double>(std::strtoull(p + 1, &p, 10));
      for (int field = 0; field < 7 && *p == ','; ++field) sum += std::strtof(p + 1, &p);
    } else {
      const auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || j.value("type", "") != "sample") continue;
      sum += j.value("rmox", 0.0);
    }
    ++rows;
  }
  std::fclose(in);
  std::printf("%lu rows, sum %g\n", rows, sum);
  return 0;
}
