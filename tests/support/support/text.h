// Looking at what a program printed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The lines without their '\n' (a last line without one counts too).
std::vector<std::string> split_lines(const std::string& text);
// How often `what` (not empty) appears in `text`, overlapping appearances not counted.
std::size_t count_of(const std::string& text, const std::string& what);
// Every '\r' dropped: a terminal's output as a pipe would have carried it.
std::string without_cr(const std::string& text);
