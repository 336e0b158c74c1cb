#include <fmt/format.h>

#include "app/project/project.h"
#include "base/toml/parser.h"
#include "base/toml/writer.h"

namespace velumi::app {
namespace {

Result<std::string> required_string(const toml::Table& doc, std::string_view key) {
  const toml::Value* value = doc.find(key);
  if (!value) return fail("missing field `{}`", key);
  const std::string* text = value->as_string();
  if (!text) return fail("invalid type for `{}`: {}, expected a string", key, toml::value_kind_name(value->kind()));
  return *text;
}

Result<DateTime> required_date_time(const toml::Table& doc, std::string_view key) {
  std::string text = VELUMI_TRY_VALUE(required_string(doc, key));
  auto time = DateTime::parse_rfc3339(text);
  if (!time) return fail("invalid date-time for `{}`: {}", key, time.error().reason);
  return *time;
}

}  // namespace

std::string ProjectTomlFile::to_toml() const {
  return fmt::format("name = {}\ncreated_at = {}\nupdated_at = {}\n", toml::format_string(name),
                     toml::format_string(created_at.to_rfc3339()), toml::format_string(updated_at.to_rfc3339()));
}

Result<ProjectTomlFile> ProjectTomlFile::parse(std::string_view text) {
  auto doc = toml::parse(text);
  if (!doc) {
    std::string message = toml::render(doc.error(), text);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return fail(Error(std::move(message)));
  }
  ProjectTomlFile file;
  file.name = VELUMI_TRY_VALUE(required_string(*doc, "name"));
  file.created_at = VELUMI_TRY_VALUE(required_date_time(*doc, "created_at"));
  file.updated_at = VELUMI_TRY_VALUE(required_date_time(*doc, "updated_at"));
  return file;
}

}  // namespace velumi::app
