/*
 * Loads a written PNG or SVG back into plain structures that a test can query. For a PNG, libpng
 * decodes the pixels into one packed byte array, which the counting methods scan three bytes at a
 * time. For an SVG, libxml2 builds the tree and walk goes through it once, collecting texts and
 * handing each gnuplot plot group to helpers that gather its paths, colour and legend. Both
 * readers return by value and set ok last, so after a failure ok is false and error holds the
 * reason.
 */
#include "picture.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::set<uint32_t> png_picture::colours() const {
  std::set<uint32_t> c;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    c.insert(static_cast<uint32_t>(rgb[i] << 16 | rgb[i + 1] << 8 | rgb[i + 2]));
  }
  return c;
}

double png_picture::drawn_share() const {
  std::size_t drawn = 0;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    // One channel off full is enough, so a near-white antialiased pixel such as FFFFFE counts as
    // drawn.
    if (rgb[i] != 0xFF || rgb[i + 1] != 0xFF || rgb[i + 2] != 0xFF) ++drawn;
  }
  return rgb.empty() ? 0.0 : static_cast<double>(drawn) / static_cast<double>(rgb.size() / 3);
}

png_picture read_png(const std::string& path) {
  png_picture p;
  png_image image;
  // libpng's simplified API requires a zeroed png_image with only the version set before reading
  // begins.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
    p.error = image.message;
    return p;
  }
  // Must stand between the two read calls: PNG_IMAGE_SIZE depends on the format, so a 10 x 4
  // picture now needs 10 * 4 * 3 = 120 bytes.
  image.format = PNG_FORMAT_RGB;
  p.rgb.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr) == 0) {
    p.error = image.message;
    png_image_free(&image);
    return p;
  }
  p.width = image.width;
  p.height = image.height;
  p.ok = true;
  return p;
}

bool svg_picture::has_text(const std::string& t) const {
  return std::find(texts.begin(), texts.end(), t) != texts.end();
}

namespace {

std::string attribute(xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  if (v == nullptr) return {};
  // xmlGetProp returns an allocated copy, so the value is moved into a string before it is freed.
  // A missing attribute and an empty one both come back as "".
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

bool named(xmlNode* n, const char* name) {
  return n->type == XML_ELEMENT_NODE &&
         std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

// The points of the paths below `n`: gnuplot writes each as "X,Y".
std::size_t most_points(xmlNode* n) {
  std::size_t most = 0;
  for (xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (named(c, "path")) {
      const std::string d = attribute(c, "d");
      // Each vertex has one comma, so "M1.5,2 L3,4 L5,6" counts 3. The result is the largest
      // single path, not a sum.
      most = std::max(most, static_cast<std::size_t>(std::count(d.begin(), d.end(), ',')));
    }
    most = std::max(most, most_points(c));
  }
  return most;
}

// "M1.5,2 L3,4 L5,6 M7,8 ...": a subpath per move.
void add_subpaths(const std::string& d, std::vector<std::vector<svg_picture::vertex>>* out) {
  const char* c = d.c_str();
  while (*c != '\0') {
    const char command = *c;
    if (command != 'M' && command != 'L') {
      ++c;
      continue;
    }
    char* end = nullptr;
    const double x = std::strtod(c + 1, &end);
    // Without a number and a comma after the letter, only the letter is stepped over and the scan
    // goes on.
    if (end == c + 1 || *end != ',') {
      ++c;
      continue;
    }
    const double y = std::strtod(end + 1, &end);
    // The example above gives two subpaths, of three vertices and of one. A line command before
    // any move opens a subpath too, so back() never meets an empty list.
    if (command == 'M' || out->empty()) out->emplace_back();
    out->back().emplace_back(x, y);
    c = end;
  }
}

void add_paths(xmlNode* n, std::vector<std::vector<svg_picture::vertex>>* out) {
  for (xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (named(c, "path")) add_subpaths(attribute(c, "d"), out);
    add_paths(c, out);
  }
}

// "rgb( 31,  95, 168)" as 0x1f5fa8; 0 when it is not that form.
uint32_t rgb_of(const std::string& stroke) {
  unsigned r = 0, g = 0, b = 0;
  if (std::sscanf(stroke.c_str(), "rgb(%u,%u,%u)", &r, &g, &b) != 3) return 0;
  // 31, 95 and 168 become 1f, 5f and a8. Black also gives 0, so 0 alone doesn't show that parsing
  // failed.
  return (r & 0xFFu) << 16 | (g & 0xFFu) << 8 | (b & 0xFFu);
}

// The stroke of the path below `n` with the most points, and how many it has.
void longest_stroke(xmlNode* n, std::size_t* most, uint32_t* colour) {
  // The caller starts *most at 0. Only a strictly longer path replaces the colour, so the first of
  // equals wins.
  for (xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (named(c, "path")) {
      const std::string d = attribute(c, "d");
      const auto points = static_cast<std::size_t>(std::count(d.begin(), d.end(), ','));
      if (points > *most) {
        *most = points;
        *colour = rgb_of(attribute(c, "stroke"));
      }
    }
    longest_stroke(c, most, colour);
  }
}

void texts_below(xmlNode* n, std::vector<std::string>* out) {
  for (xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (named(c, "text")) {
      xmlChar* t = xmlNodeGetContent(c);
      out->emplace_back(t != nullptr ? reinterpret_cast<const char*>(t) : "");
      xmlFree(t);
      continue;
    }
    texts_below(c, out);
  }
}

// Takes the first of a row of siblings, where the other helpers take the parent; a null start ends
// at once.
void walk(xmlNode* n, svg_picture* p) {
  for (; n != nullptr; n = n->next) {
    if (named(n, "text")) {
      xmlChar* t = xmlNodeGetContent(n);
      p->texts.emplace_back(t != nullptr ? reinterpret_cast<const char*>(t) : "");
      xmlFree(t);
      continue;
    }
    if (named(n, "g")) {
      // "gnuplot_plot_2c": the second plot of the third panel.
      const std::string id = attribute(n, "id");
      const std::string prefix = "gnuplot_plot_";
      // At least two characters must follow the 13 of the prefix: "gnuplot_plot_2c" passes, while
      // "gnuplot_plot_2", with no panel letter, is skipped.
      if (id.rfind(prefix, 0) == 0 && id.size() > prefix.size() + 1) {
        const char panel = id.back();
        std::size_t& most = p->curve_points[panel];
        most = std::max(most, most_points(n));
        const std::string plot = id.substr(prefix.size());
        add_paths(n, &p->plot_paths[plot]);
        std::size_t points = 0;
        uint32_t colour = 0;
        longest_stroke(n, &points, &colour);
        p->plot_colour[plot] = colour;
        texts_below(n, &p->plot_texts[plot]);
      }
    }
    // Plot groups are descended into as well, so a legend entry lands in texts as well as in
    // plot_texts.
    walk(n->children, p);
  }
}

}  // namespace

svg_picture read_svg(const std::string& path) {
  svg_picture p;
  // Clears what an earlier parse left behind, so that the message read below belongs to this file.
  xmlResetLastError();
  xmlDoc* doc =
      xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) {
    const xmlError* e = xmlGetLastError();
    p.error = e != nullptr && e->message != nullptr ? e->message : "not XML";
    return p;
  }
  xmlNode* root = xmlDocGetRootElement(doc);
  if (root == nullptr || !named(root, "svg")) {
    p.error = "the root element is not <svg>";
  } else {
    p.width = attribute(root, "width");
    p.height = attribute(root, "height");
    walk(root->children, &p);
    p.ok = true;
  }
  xmlFreeDoc(doc);
  return p;
}
