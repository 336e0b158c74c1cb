#pragma once
// Reading the JSON files that come with model weights ("config.json",
// "preprocessor_config.json") into typed records, by the rules of the JSON
// record reader (base/json/read.h): members in any order, undeclared members
// skipped, a repeated member refused, absent members settled in declaration
// order (default, none, or refused), the array form in declaration order, and
// nothing but whitespace after the record. A byte-order mark is not skipped:
// it refuses the file at its first byte.
//
// A record type T is readable once `json::Reader<T>` is specialised; this file
// adds the value kinds the model files use beyond the reader's scalars.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/read.h"

namespace velumi::ml {

// The reader's error as the system's error (message, path, line and column).
Error json_config_error(const json::Error& error);

// Exactly one record from `text`.
template <class T>
Result<T> parse_json_config(std::string_view text) {
  auto record = json::read_body<T>(text);
  if (!record) return fail(json_config_error(record.error()));
  return std::move(*record);
}

// The whole file as text; it must be valid UTF-8. Fails with the system's
// error (or "stream did not contain valid UTF-8") without a context.
Result<std::string> read_utf8_text(const std::filesystem::path& path);

// The same with the context "failed to read {path}".
Result<std::string> read_config_text(const std::filesystem::path& path);

// Reads and parses one model configuration file; a failed parse is returned
// with the context "failed to parse {path}".
template <class T>
Result<T> load_json_config(const std::filesystem::path& path) {
  auto text = read_config_text(path);
  if (!text) return fail(std::move(text.error()));
  auto record = parse_json_config<T>(*text);
  if (!record) return fail(std::move(record.error()).context(fmt::format("failed to parse {}", path.string())));
  return record;
}

// ---- value kinds of model files ----

std::uint16_t read_config_u16(json::Source& src);
std::uint8_t read_config_u8(json::Source& src);

// An array of exactly three numbers.
std::array<float, 3> read_f32_triple(json::Source& src);

// An object of string values, ordered by the bytes of the keys; a repeated
// key keeps its last value.
using StringMap = std::map<std::string, std::string>;
StringMap read_string_map(json::Source& src);

}  // namespace velumi::ml
