// The live page's files, built into the program (see cmake/embed_files.cmake): the page,
// its script and style, and the chart library from the build machine's libjs-dygraphs.
#pragma once

#include <cstddef>
#include <string_view>

struct page_file {
  std::string_view path;  // as requested: "/", "/static/live.js"
  std::string_view type;  // the Content-Type
  const unsigned char* data;
  std::size_t size;
};

// The file served at `path`, or null.
const page_file* find_page_file(std::string_view path);
