// Fuzz target: any text as a TOML document, as "config.toml" and as a
// project's "project.toml". None may crash or overflow the stack, and:
//  - every span the parser reports (keys, values, the failure) lies in the
//    text (a failure at its end just past it), and a failure renders;
//  - a configuration that reads writes back to a text that reads back to
//    the same configuration (keys are written redacted);
//  - likewise a project manifest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/app_config.h"
#include "app/project/project.h"
#include "base/fuzz/require.h"
#include "base/toml/parse_error.h"
#include "base/toml/parser.h"

namespace {

namespace config = velumi::app::config;
namespace toml = velumi::toml;

using velumi::fuzz::require;

// `past_end`: a failure at the end of the text points just past it.
void require_inside(const toml::Span& span, std::string_view text, std::size_t past_end = 0) {
  require(span.begin <= span.end && span.begin <= text.size() && span.end <= text.size() + past_end);
}

// Walks the tree without recursion: its depth is the input's to choose.
void check_spans(const toml::Table& top, std::string_view text) {
  std::vector<const toml::Value*> pending;
  const auto visit_table = [&](const toml::Table& table) {
    for (const toml::TableEntry& entry : table.entries()) {
      require_inside(entry.key_span, text);
      require(table.find(entry.key) == &entry.value);
      pending.push_back(&entry.value);
    }
  };
  visit_table(top);
  while (!pending.empty()) {
    const toml::Value* value = pending.back();
    pending.pop_back();
    require_inside(value->span, text);
    if (const toml::Table* table = value->as_table()) visit_table(*table);
    if (const toml::Array* array = value->as_array())
      for (const toml::Value& item : *array) pending.push_back(&item);
  }
}

void check_document(std::string_view text) {
  auto document = toml::parse(text);
  if (document) {
    check_spans(*document, text);
    return;
  }
  require_inside(document.error().span, text, 1);
  require(!toml::render(document.error(), text).empty());
}

// The configuration as its written form shows it: keys redacted.
config::AppConfig as_written(config::AppConfig record) {
  for (config::ProviderConfig& provider : record.providers)
    if (provider.api_key) provider.api_key.emplace(config::redacted_key);
  return record;
}

void check_config(std::string_view text) {
  auto record = config::AppConfig::parse_toml(text);
  if (!record) return;
  auto written = record->serialize_toml();
  require(written.has_value());
  auto again = config::AppConfig::parse_toml(*written);
  require(again.has_value() && *again == as_written(std::move(*record)));
}

void check_manifest(std::string_view text) {
  auto manifest = velumi::app::ProjectTomlFile::parse(text);
  if (!manifest) return;
  auto again = velumi::app::ProjectTomlFile::parse(manifest->to_toml());
  require(again.has_value() && *again == *manifest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly the input, in its own allocation, so a read past the end is seen.
  const std::string owned(reinterpret_cast<const char*>(data), size);
  check_document(owned);
  check_config(owned);
  check_manifest(owned);
  return 0;
}
