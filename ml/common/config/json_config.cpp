#include "ml/common/config/json_config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace velumi::ml {
namespace {

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t cp;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cp = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

}  // namespace

Error json_config_error(const json::Error& error) { return Error(error.to_string()); }

Result<std::string> read_config_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string context = fmt::format("failed to read {}", path.string());
  if (!in) return fail(Error(std::strerror(errno)).context(context));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(Error(std::strerror(errno)).context(context));
  if (!is_valid_utf8(text)) return fail(Error("stream did not contain valid UTF-8").context(context));
  return text;
}

std::uint16_t read_config_u16(json::Source& src) {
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
  json::read_map(src, [&](std::string_view key) { map.insert_or_assign(std::string(key), json::read_string(src)); });
  return map;
}

}  // namespace velumi::ml
