// What a test needs to know of a picture kesto-plot wrote, read with the libraries a
// viewer would use: libpng for a PNG, libxml2 for an SVG.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct png_picture {
  bool ok = false;
  std::string error;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3

  std::set<uint32_t> colours() const;  // 0xRRGGBB of every pixel
  // The share of pixels that are not the background white.
  double drawn_share() const;
};

png_picture read_png(const std::string& path);

struct svg_picture {
  bool ok = false;
  std::string error;               // libxml2's first complaint
  std::vector<std::string> texts;  // every <text>'s content, in document order
  // For each panel (gnuplot's multiplot letter: a for the first, b, ...), the most
  // points any one plot's path has in it.
  std::map<char, std::size_t> curve_points;
  // Each plot's paths ("2c": the second plot of the third panel), as gnuplot wrote their
  // vertices: subpaths of (x, y) in pixels, a new one at every move.
  using vertex = std::pair<double, double>;
  std::map<std::string, std::vector<std::vector<vertex>>> plot_paths;
  // Each plot's colour, the stroke of its path with the most points (0xRRGGBB), and the
  // texts it draws (its legend entry).
  std::map<std::string, uint32_t> plot_colour;
  std::map<std::string, std::vector<std::string>> plot_texts;
  std::string width;  // the <svg> element's attributes
  std::string height;

  bool has_text(const std::string& t) const;
};

svg_picture read_svg(const std::string& path);
