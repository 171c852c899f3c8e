// Knob values for the simulator's parser, as a test writes them.
#pragma once

#include <map>
#include <string>

using vars = std::map<std::string, std::string>;

// A sim_lookup_fn over a `vars` passed as the context.
inline const char* lookup(const char* name, void* context) {
  const auto* v = static_cast<const vars*>(context);
  const auto it = v->find(name);
  return it == v->end() ? nullptr : it->second.c_str();
}
