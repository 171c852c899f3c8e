// Files a test hands to a program or reads back from it.
#pragma once

#include <string>
#include <vector>

// The whole file, byte for byte; empty when it does not exist.
std::string read_file(const std::string& path);
// The file's lines without their '\n'; empty when it does not exist.
std::vector<std::string> read_lines(const std::string& path);
// Replaces the file's contents; throws when they cannot be written.
void write_file(const std::string& path, const std::string& text);
// A path named `name` in a directory private to this test process, made on first use
// and removed with everything in it when the process ends.
std::string temp_path(const std::string& name);
