/*
 * Turns files into checked text, and single JSON values into the narrow integers, float triples
 * and string maps that configuration records hold. File failures come back as a Result, while the
 * value readers return plain values and have no failure path of their own.
 */
#include "ml/common/config/json_config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include "base/text/utf8.h"

namespace velumi::ml {
namespace {

}  // namespace

Error json_config_error(const json::Error& error) { return Error(error.to_string()); }

Result<std::string> read_utf8_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error(std::strerror(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(Error(std::strerror(errno)));
  if (!is_valid_utf8(text)) return fail(Error("stream did not contain valid UTF-8"));
  return text;
}

Result<std::string> read_config_text(const std::filesystem::path& path) {
  auto text = read_utf8_text(path);
  // The system's message alone does not say which file it is about, so the path is added here.
  if (!text) return fail(std::move(text.error()).context(fmt::format("failed to read {}", path.string())));
  return text;
}

std::uint16_t read_config_u16(json::Source& src) {
  // The cast would wrap 65536 to 0, so the limit is given to the read itself.
  return static_cast<std::uint16_t>(json::read_unsigned(src, 65535, "u16"));
}

std::uint8_t read_config_u8(json::Source& src) { return static_cast<std::uint8_t>(json::read_unsigned(src, 255, "u8")); }

std::array<float, 3> read_f32_triple(json::Source& src) {
  std::array<float, 3> values{};
  json::read_fixed(src, 3, [&](std::size_t i) { values[i] = json::read_f32(src); });
  return values;
}

StringMap read_string_map(json::Source& src) {
  StringMap map;
  // A plain insert would keep the first value of a repeated key.
  json::read_map(src, [&](std::string_view key) { map.insert_or_assign(std::string(key), json::read_string(src)); });
  return map;
}

}  // namespace velumi::ml
