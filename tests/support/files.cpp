/*
 * Reads and writes whole files, hands out paths in one private temporary directory, and splits,
 * counts and cleans text. The directory is made by the first temp_path() call and shared by later
 * ones in the process. The same step registers its removal at exit, tied to the pid that made it.
 */
#include "support/files.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/text.h"

namespace {

std::string made_dir;
pid_t made_by = -1;

void remove_made_dir() {
  // A forked child that exits through exit() must not take its parent's files along.
  if (getpid() != made_by) return;
  // With an error code remove_all reports failure instead of throwing, and an exception leaving an
  // exit handler would end the process through std::terminate.
  std::error_code ignored;
  std::filesystem::remove_all(made_dir, ignored);
}

const std::string& private_dir() {
  if (made_dir.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string templ =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kesto-test-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp " + templ + " failed");
    // Set only after mkdtemp has succeeded and filled in the name, so a failed attempt leaves it
    // empty and the next call tries again.
    made_dir = templ;
    made_by = getpid();
    std::atexit(remove_made_dir);
  }
  return made_dir;
}

}  // namespace

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> read_lines(const std::string& path) {
  return split_lines(read_file(path));
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  // Flushing here brings out a failed open or a full disk; the destructor would drop such an error
  // silently.
  if (!f.flush()) throw std::runtime_error("cannot write " + path);
}

std::string temp_path(const std::string& name) { return private_dir() + "/" + name; }

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  // An empty text matches everywhere and would move the search on by 0, so the loop would never
  // end.
  if (what.empty()) throw std::invalid_argument("count_of: nothing to count");
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size()))
    ++n;
  return n;
}

std::string without_cr(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}
