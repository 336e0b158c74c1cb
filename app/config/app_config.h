#pragma once
// The application's configuration: one plain value record kept in
// "config.toml" in the data root. Copies are independent; the configuration
// routes copy the current record, change the copy and publish it whole.
//
// Provider API keys never reach "config.toml" or an API answer: both written
// forms show a present key as "[REDACTED]", and the key's durable home is the
// credential store ("llm_provider_api_key_{id}" under the service "velumi").

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/config_patch.h"
#include "app/pipeline/engine/artifact_kind.h"
#include "base/error/error.h"
#include "base/json/value.h"
#include "base/toml/parse_error.h"
#include "base/toml/value.h"
#include "base/toml/writer.h"
#include "runtime/secrets/secret_store.h"
#include "runtime/secrets/secret_text.h"

namespace velumi::app::config {

// What both written forms show in place of a present key.
inline constexpr std::string_view redacted_key = "[REDACTED]";
// The credential-store service of the configuration's keys.
inline constexpr std::string_view secret_service = "velumi";

// "llm_provider_api_key_{id}", the id as it stands (untrimmed).
std::string provider_secret_key(std::string_view provider_id);

template <class T>
using TomlResult = std::expected<T, toml::ParseError>;

struct DataConfig {
  std::filesystem::path path;  // under it live the runtime and model stores

  json::Value to_json_value() const;
  static TomlResult<DataConfig> visit_toml(const toml::Value& value);
  bool operator==(const DataConfig&) const = default;
};

struct HttpConfig {
  std::uint64_t connect_timeout = 20;  // seconds
  std::uint64_t read_timeout = 300;    // seconds
  std::uint32_t max_retries = 3;

  void serialize_toml(toml::Writer& out) const;
  json::Value to_json_value() const;
  static TomlResult<HttpConfig> visit_toml(const toml::Value& value);
  bool operator==(const HttpConfig&) const = default;
};

// The engine id chosen for each of the eight pipeline stages.
struct PipelineConfig {
  std::string detector;
  std::string font_detector;
  std::string segmenter;
  std::string bubble_segmenter;
  std::string ocr;
  std::string translator;
  std::string inpainter;
  std::string renderer;

  void serialize_toml(toml::Writer& out) const;
  json::Value to_json_value() const;
  static TomlResult<PipelineConfig> visit_toml(const toml::Value& value);
  bool operator==(const PipelineConfig&) const = default;
};

// The eight default engine ids.
PipelineConfig default_pipeline_config();

struct ProviderConfig {
  std::string id;
  std::optional<std::string> base_url;
  // The key as the record holds it: absent, the stored key, or the
  // placeholder "[REDACTED]" when the credential store did not supply one.
  std::optional<runtime::SecretText> api_key;

  // The key to send to the provider: none when absent, blank or the
  // placeholder, which is never a key.
  std::optional<std::string_view> usable_api_key() const;

  void serialize_toml(toml::Writer& out) const;
  json::Value to_json_value() const;
  static TomlResult<ProviderConfig> visit_toml(const toml::Value& value);
  bool operator==(const ProviderConfig&) const = default;
};

struct AppConfig {
  DataConfig data;
  HttpConfig http;
  PipelineConfig pipeline;
  std::vector<ProviderConfig> providers;

  // The default configuration: `path` is the data root, 20 s, 300 s, 3
  // retries, the default engines, no providers.
  static AppConfig defaults();

  // Reads "config.toml" from the data root, or creates it with the
  // defaults; repairs stage engines; moves keys typed into the file into the
  // credential store; fills keys from the store, and drops the placeholder
  // of a key that a store kept in memory only no longer holds (it forgot
  // the key when the last run ended). The first overload uses the system
  // credential store.
  static Result<AppConfig> load();
  static Result<AppConfig> load(runtime::SecretStore& store);
  // Writes the record as "config.toml" in the data root, atomically.
  Result<void> save() const;

  // Keeps every stage engine fit for its stage; true when one changed.
  bool validate_pipeline();
  // Applies a sparse patch, then validates; true when validation changed a
  // stage engine.
  bool apply_patch(ConfigPatch patch);
  // Brings the credential store in line with the keys of the record; the
  // first failing store operation that would change a key is returned,
  // naming the provider and the credential store. With `before`, the
  // record this one was changed from, an operation that changes nothing
  // (an unchanged key stored again, a missing key deleted) may fail: it is
  // logged once and the walk goes on, so that settings without a key can
  // be saved where no credential store runs. The first overload uses the
  // system credential store.
  Result<void> sync_provider_secrets(const AppConfig* before = nullptr) const;
  Result<void> sync_provider_secrets(runtime::SecretStore& store, const AppConfig* before = nullptr) const;

  Result<std::string> serialize_toml() const;
  json::Value to_json_value() const;
  static TomlResult<AppConfig> visit_toml(const toml::Table& top);
  // Parses `text` and reads the record; a failure is rendered in the TOML
  // error form with any `api_key` value on the shown line masked.
  static Result<AppConfig> parse_toml(std::string_view text);

  bool operator==(const AppConfig&) const = default;
};

// Checks one stage: trims `id`, keeps it when a registered engine with
// exactly that id produces `kind`, else resets it to `default_id` with the
// warning "invalid pipeline engine in config; resetting to default". True
// when `id` changed.
bool validate_engine_field(std::string_view field, std::string& id, std::string_view default_id,
                           ::velumi::app::pipeline::ArtifactKind kind);

}  // namespace velumi::app::config
