/*
 * Reads JSON arrays into vectors through a callback that appends one value from the same source
 * for each element.
 */
#pragma once
// List value kinds shared by the model configuration records.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/read.h"

namespace velumi::ml {

inline std::vector<std::uint64_t> read_u64_list(json::Source& src) {
  std::vector<std::uint64_t> out;
  json::read_list(src, [&](std::size_t) { out.push_back(json::read_u64(src)); });
  return out;
}

inline std::vector<bool> read_bool_list(json::Source& src) {
  // This vector type packs its elements as bits, so callers cannot take a bool pointer or
  // reference to one.
  std::vector<bool> out;
  json::read_list(src, [&](std::size_t) { out.push_back(json::read_bool(src)); });
  return out;
}

inline std::vector<std::string> read_string_list(json::Source& src) {
  std::vector<std::string> out;
  json::read_list(src, [&](std::size_t) { out.push_back(json::read_string(src)); });
  return out;
}

}  // namespace velumi::ml
