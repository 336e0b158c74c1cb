// Reading "config.toml": the parsed document's top table is walked by one
// reader per record. Readers are lenient about what they do not know
// (unknown keys are skipped), fill what is absent with defaults, and stop at
// the first refused value, which they point at.

#include <array>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "app/config/app_config.h"
#include "app/config/pipeline_stages.h"
#include "base/toml/describe.h"
#include "base/toml/parser.h"
#include "runtime/data_root.h"

namespace velumi::app::config {

namespace {

using toml::ParseError;
using toml::Value;

// Copies the value's span into the error, so the rendered message points at the refused text. The
// result carries no success type, so readers of any TomlResult can return it directly.
std::unexpected<ParseError> failure_at(const Value& value, std::string message) {
  return std::unexpected(ParseError{std::move(message), value.span, {}});
}

// Describes a found value without showing it: for the key's own field.
std::string describe_hidden(const Value& value) {
  // The kind stays visible while the content is masked: a key written as 12345 is reported as
  // "integer `***`", which still tells the user what to correct.
  switch (value.kind()) {
    case toml::ValueKind::Boolean: return "boolean `***`";
    case toml::ValueKind::Integer: return "integer `***`";
    case toml::ValueKind::Float: return "floating point `***`";
    case toml::ValueKind::String: return "string \"***\"";
    default: return toml::describe(value);
  }
}

// Used when the kind is wrong: a string given for `connect_timeout` is reported as found, followed
// by "expected u64". With `hide` set, the found text stays out of the message.
std::unexpected<ParseError> invalid_type(const Value& value, std::string_view expected, bool hide = false) {
  return failure_at(value, fmt::format("invalid type: {}, expected {}", hide ? describe_hidden(value) : toml::describe(value), expected));
}

// Used when the kind is right but the value is out of range, such as a negative timeout.
std::unexpected<ParseError> invalid_value(const Value& value, std::string_view expected) {
  return failure_at(value, fmt::format("invalid value: {}, expected {}", toml::describe(value), expected));
}

// Failures come in two sorts. -1 is an integer that fits 64 signed bits, so it is an invalid
// value; a string, or an integer beyond 64 bits, is an invalid type.
TomlResult<std::uint64_t> read_u64(const Value& value) {
  const toml::Integer* integer = value.as_integer();
  if (integer == nullptr) return invalid_type(value, "u64");
  if (auto v = integer->as_u64()) return *v;
  if (integer->fits_i64()) return invalid_value(value, "u64");
  return invalid_type(value, "u64");  // beyond 64 bits: described "as i128"/"as u128"
}

TomlResult<std::uint32_t> read_u32(const Value& value) {
  const toml::Integer* integer = value.as_integer();
  if (integer == nullptr) return invalid_type(value, "u32");
  auto v = integer->as_u64();
  if (v && *v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(*v);
  // 4294967296 is one past the u32 maximum, so `v` is set and the value is refused here; -1 has no
  // `v` but fits i64. Testing `v` as well matters for numbers from 2^63 up to 2^64 - 1, which do
  // not fit i64 and would otherwise be called a wrong type.
  if (v || integer->fits_i64()) return invalid_value(value, "u32");
  return invalid_type(value, "u32");
}

// Returns a copy, so the result stays intact when the parsed tree is wiped later. Callers reading
// a key must pass `hide`, or a refused value would be quoted in the error.
TomlResult<std::string> read_string(const Value& value, std::string_view expected, bool hide = false) {
  if (const std::string* s = value.as_string()) return *s;
  return invalid_type(value, expected, hide);
}

// An absent field has no position of its own, so the error points at the record that lacks it.
std::unexpected<ParseError> missing_field(const Value& record, std::string_view field) {
  return failure_at(record, fmt::format("missing field `{}`", field));
}

std::unexpected<ParseError> invalid_length(const Value& record, std::size_t length, std::string_view expected) {
  return failure_at(record, fmt::format("invalid length {}, expected {}", length, expected));
}

// A section or entry is a table, or an array holding its fields by position.
bool is_record_form(const Value& value) {
  return value.kind() == toml::ValueKind::Table || value.kind() == toml::ValueKind::Array;
}

// Walks a table's keys in ascending byte order, handing known keys to
// `read`; unknown keys are skipped whatever they hold.
template <class Read>
TomlResult<void> walk(const toml::Table& table, Read&& read) {
  // Key order, not file order, decides which failure is reported when several values are bad: in a
  // provider, a bad `api_key` is reported before a bad `base_url`.
  for (const toml::TableEntry* entry : table.entries_by_key()) {
    auto result = read(entry->key, entry->value);
    if (!result) return std::unexpected(std::move(result.error()));
  }
  return {};
}

}  // namespace

// `path` has no default here: a data section without it is refused, while a document with no data
// section at all gets its path from AppConfig::visit_toml.
TomlResult<DataConfig> DataConfig::visit_toml(const Value& value) {
  constexpr std::string_view expected_path = "a UTF-8 path string";
  if (!is_record_form(value)) return invalid_type(value, "struct DataConfig");
  if (const toml::Array* fields = value.as_array()) {
    // Only the first element is read; further ones are ignored, just as unknown keys are in the
    // table form.
    if (fields->empty()) return invalid_length(value, 0, "struct DataConfig with 1 element");
    auto path = read_string((*fields)[0], expected_path);
    if (!path) return std::unexpected(path.error());
    return DataConfig{std::filesystem::path(*path)};
  }
  // The optional tells a missing key from an empty string: `path = ""` counts as present and is
  // accepted.
  std::optional<std::string> path;
  auto walked = walk(*value.as_table(), [&](std::string_view key, const Value& v) -> TomlResult<void> {
    if (key != "path") return {};
    auto read = read_string(v, expected_path);
    if (!read) return std::unexpected(read.error());
    path = std::move(*read);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  if (!path) return missing_field(value, "path");
  return DataConfig{std::filesystem::path(*path)};
}

TomlResult<HttpConfig> HttpConfig::visit_toml(const Value& value) {
  if (!is_record_form(value)) return invalid_type(value, "struct HttpConfig");
  HttpConfig http;  // each absent key keeps its default
  if (const toml::Array* fields = value.as_array()) {
    // Positions stand for connect timeout, read timeout and retries. Each is read only if the
    // array reaches it, so [20, 60] sets both timeouts and keeps the default `max_retries`, and an
    // empty array keeps all three defaults.
    if (fields->size() > 0) {
      auto v = read_u64((*fields)[0]);
      if (!v) return std::unexpected(v.error());
      http.connect_timeout = *v;
    }
    if (fields->size() > 1) {
      auto v = read_u64((*fields)[1]);
      if (!v) return std::unexpected(v.error());
      http.read_timeout = *v;
    }
    if (fields->size() > 2) {
      auto v = read_u32((*fields)[2]);
      if (!v) return std::unexpected(v.error());
      http.max_retries = *v;
    }
    return http;
  }
  auto walked = walk(*value.as_table(), [&](std::string_view key, const Value& v) -> TomlResult<void> {
    // Both timeouts are u64, so one branch reads either; the conditional below yields the member
    // itself, which is then assigned.
    if (key == "connect_timeout" || key == "read_timeout") {
      auto read = read_u64(v);
      if (!read) return std::unexpected(read.error());
      (key == "connect_timeout" ? http.connect_timeout : http.read_timeout) = *read;
    } else if (key == "max_retries") {
      auto read = read_u32(v);
      if (!read) return std::unexpected(read.error());
      http.max_retries = *read;
    }
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return http;
}

// Any string is accepted as an engine id; whether such an engine exists is not checked here.
TomlResult<PipelineConfig> PipelineConfig::visit_toml(const Value& value) {
  if (!is_record_form(value)) return invalid_type(value, "struct PipelineConfig");
  PipelineConfig pipeline = default_pipeline_config();  // each absent stage keeps its default
  const auto& stages = pipeline_stages();
  if (const toml::Array* fields = value.as_array()) {
    // Element i belongs to row i of the stage table, so reordering that table would change the
    // meaning of array-form files. With ["a", "b"], `detector` becomes "a", `font_detector`
    // becomes "b" and the other six stages keep their defaults.
    for (std::size_t i = 0; i < stages.size() && i < fields->size(); ++i) {
      auto id = read_string((*fields)[i], "a string");
      if (!id) return std::unexpected(id.error());
      pipeline.*stages[i].member = std::move(*id);
    }
    return pipeline;
  }
  auto walked = walk(*value.as_table(), [&](std::string_view key, const Value& v) -> TomlResult<void> {
    // Field names in the table are distinct, so at most one stage matches; a key that matches none
    // leaves the loop without effect and is thereby skipped.
    for (const PipelineStage& stage : stages) {
      if (key != stage.field) continue;
      auto id = read_string(v, "a string");
      if (!id) return std::unexpected(id.error());
      pipeline.*stage.member = std::move(*id);
    }
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return pipeline;
}

TomlResult<ProviderConfig> ProviderConfig::visit_toml(const Value& value) {
  constexpr std::string_view expected_length = "struct ProviderConfig with 3 elements";
  if (!is_record_form(value)) return invalid_type(value, "struct ProviderConfig");
  ProviderConfig provider;
  if (const toml::Array* fields = value.as_array()) {
    // Fields given by position cannot be skipped, so the base URL is required here though optional
    // in the table form. The third element, the key, may be left out.
    if (fields->size() < 2) return invalid_length(value, fields->size(), expected_length);
    auto id = read_string((*fields)[0], "a string");
    if (!id) return std::unexpected(id.error());
    auto base_url = read_string((*fields)[1], "a string");
    if (!base_url) return std::unexpected(base_url.error());
    provider.id = std::move(*id);
    provider.base_url = std::move(*base_url);
    if (fields->size() > 2) {
      auto key = read_string((*fields)[2], "a string", /*hide=*/true);
      if (!key) return std::unexpected(key.error());
      provider.api_key.emplace(std::move(*key));
    }
    return provider;
  }
  // Kept apart from the record because `provider.id` is a plain string and could not show that the
  // key was absent.
  std::optional<std::string> id;
  auto walked = walk(*value.as_table(), [&](std::string_view key, const Value& v) -> TomlResult<void> {
    // The text is stored as found, even the placeholder that serialize_toml writes; usable_api_key
    // later treats that placeholder as no key.
    if (key == "api_key") {
      auto read = read_string(v, "a string", /*hide=*/true);
      if (!read) return std::unexpected(read.error());
      provider.api_key.emplace(std::move(*read));
    } else if (key == "base_url") {
      auto read = read_string(v, "a string");
      if (!read) return std::unexpected(read.error());
      provider.base_url = std::move(*read);
    } else if (key == "id") {
      auto read = read_string(v, "a string");
      if (!read) return std::unexpected(read.error());
      id = std::move(*read);
    }
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  // Checked after the walk, so a refused value elsewhere in the entry is reported before a missing
  // id.
  if (!id) return missing_field(value, "id");
  provider.id = std::move(*id);
  return provider;
}

TomlResult<AppConfig> AppConfig::visit_toml(const toml::Table& top) {
  std::optional<DataConfig> data;
  std::optional<HttpConfig> http;
  std::optional<PipelineConfig> pipeline;
  // No optional is needed, since a missing list and an empty one give the same result.
  std::vector<ProviderConfig> providers;
  auto walked = walk(top, [&](std::string_view key, const Value& v) -> TomlResult<void> {
    if (key == "data") {
      auto read = DataConfig::visit_toml(v);
      if (!read) return std::unexpected(read.error());
      data = std::move(*read);
    } else if (key == "http") {
      auto read = HttpConfig::visit_toml(v);
      if (!read) return std::unexpected(read.error());
      http = *read;
    } else if (key == "pipeline") {
      auto read = PipelineConfig::visit_toml(v);
      if (!read) return std::unexpected(read.error());
      pipeline = std::move(*read);
    } else if (key == "providers") {
      const toml::Array* entries = v.as_array();
      if (entries == nullptr) return invalid_type(v, "a sequence");
      // Entries keep their file order and repeated ids are not refused. The order matters, because
      // lookups by id take the first match.
      for (const Value& entry : *entries) {
        auto read = ProviderConfig::visit_toml(entry);
        if (!read) return std::unexpected(read.error());
        providers.push_back(std::move(*read));
      }
    }
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  AppConfig config;
  // The data root is resolved only when the document has no data section.
  config.data = data ? std::move(*data) : DataConfig{runtime::resolve_data_root()};
  config.http = http.value_or(HttpConfig{});
  config.pipeline = pipeline ? std::move(*pipeline) : default_pipeline_config();
  config.providers = std::move(providers);
  return config;
}

namespace {

// Zeroes the text of every `api_key` value in the parsed tree before it is
// dropped; the record holds its own wiped copy.
void wipe_keys(toml::Table& table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::string& key = table.entries()[i].key;
    toml::Value& value = *table.find(key);
    // Matches the name at whatever depth it occurs. A value that is not a string has no text to
    // wipe and is passed over.
    if (key == "api_key") {
      if (auto* s = std::get_if<std::string>(&value.data)) runtime::SecretText::wipe(*s);
    }
    if (toml::Table* inner = value.as_table()) wipe_keys(*inner);
    if (toml::Array* items = value.as_array()) {
      for (toml::Value& item : *items) {
        if (toml::Table* t = item.as_table()) wipe_keys(*t);
        // The array form of a provider holds its key third, so that element is wiped in every row
        // of three or more, whatever name the outer array has.
        if (toml::Array* row = item.as_array(); row != nullptr && row->size() > 2)
          if (auto* s = std::get_if<std::string>(&(*row)[2].data)) runtime::SecretText::wipe(*s);
      }
    }
  }
}

}  // namespace

Result<AppConfig> AppConfig::parse_toml(std::string_view text) {
  static constexpr std::array<std::string_view, 1> masked{"api_key"};
  auto document = toml::parse(text);
  if (!document) return fail(Error(toml::render(document.error(), text, masked)));
  // Reading must come before wiping, or the records would copy zeroed keys. The outcome is tested
  // only after the wipe, so the tree is wiped when a value was refused too; rendering that error
  // works from `text`, not from the tree.
  auto config = visit_toml(*document);
  wipe_keys(*document);
  if (!config) return fail(Error(toml::render(config.error(), text, masked)));
  return std::move(*config);
}

}  // namespace velumi::app::config
