// Reading "project.toml" by the rules of the configuration file's readers:
// keys walked in byte order, unknown keys skipped, the first refused value
// pointed at, failures rendered in the positioned TOML message form.

#include <fmt/format.h>

#include "app/project/project.h"
#include "base/toml/describe.h"
#include "base/toml/parser.h"
#include "base/toml/writer.h"

namespace velumi::app {
namespace {

constexpr std::string_view kDateTimeExpected = "an RFC 3339 formatted date and time string";

std::unexpected<toml::ParseError> manifest_failure(toml::Span span, std::string message) {
  return std::unexpected(toml::ParseError{std::move(message), span, {}});
}

// `expected` completes the message for the caller: dates are stored as strings too, so a number in
// `created_at` is refused for not being a date and time, not merely for not being a string.
std::expected<std::string, toml::ParseError> manifest_string(const toml::Value& value, std::string_view expected) {
  if (const std::string* text = value.as_string()) return *text;
  return manifest_failure(value.span, fmt::format("invalid type: {}, expected {}", toml::describe(value), expected));
}

// Two refusals are possible, a value that is no string and a string that is no RFC 3339 time; both
// point at the value's span.
std::expected<DateTime, toml::ParseError> manifest_date_time(const toml::Value& value) {
  std::string text = VELUMI_TRY_VALUE(manifest_string(value, kDateTimeExpected));
  auto time = DateTime::parse_rfc3339(text);
  if (!time) return manifest_failure(value.span, time.error().reason);
  return *time;
}

}  // namespace

// The times go through the string formatter as well, because `manifest_date_time` accepts only
// string values.
std::string ProjectTomlFile::to_toml() const {
  return fmt::format("name = {}\ncreated_at = {}\nupdated_at = {}\n", toml::format_string(name),
                     toml::format_string(created_at.to_rfc3339()), toml::format_string(updated_at.to_rfc3339()));
}

std::expected<ProjectTomlFile, toml::ParseError> ProjectTomlFile::visit_toml(const toml::Table& top,
                                                                               toml::Span document) {
  std::optional<std::string> name;
  std::optional<DateTime> created_at;
  std::optional<DateTime> updated_at;
  // The walk ends at the first bad value, so key order and not file order decides which one is
  // reported: with both `name` and `created_at` wrong, it is `created_at`. A bad value is also
  // reported ahead of a missing field, as those are checked after the loop.
  for (const toml::TableEntry* entry : top.entries_by_key()) {
    if (entry->key == "name") name = VELUMI_TRY_VALUE(manifest_string(entry->value, "a string"));
    else if (entry->key == "created_at") created_at = VELUMI_TRY_VALUE(manifest_date_time(entry->value));
    else if (entry->key == "updated_at") updated_at = VELUMI_TRY_VALUE(manifest_date_time(entry->value));
  }
  // A missing field has no value to point at, so the span of the whole document stands in. An
  // empty document reports `name`, the first one tested.
  if (!name) return manifest_failure(document, "missing field `name`");
  if (!created_at) return manifest_failure(document, "missing field `created_at`");
  if (!updated_at) return manifest_failure(document, "missing field `updated_at`");
  return ProjectTomlFile{std::move(*name), *created_at, *updated_at};
}

Result<ProjectTomlFile> ProjectTomlFile::parse(std::string_view text) {
  // The positioned form whole, its last line break too, as the
  // configuration file's failures are.
  auto doc = toml::parse(text);
  if (!doc) return fail(toml::to_error(doc.error(), text));
  // Spans are offsets into `text`, so the same text must go to `to_error` for syntax and field
  // failures alike.
  auto file = visit_toml(*doc, toml::Span{0, text.size()});
  if (!file) return fail(toml::to_error(file.error(), text));
  return std::move(*file);
}

}  // namespace velumi::app
