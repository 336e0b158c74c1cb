// The two written forms of the configuration: the TOML text of
// "config.toml" and the JSON form of the API. Neither ever holds a key: a
// present key (an empty one too) is written as "[REDACTED]".

#include "app/config/app_config.h"
#include "app/config/pipeline_stages.h"
#include "runtime/data_root.h"

namespace velumi::app::config {

std::string provider_secret_key(std::string_view provider_id) {
  return "llm_provider_api_key_" + std::string(provider_id);
}

std::optional<std::string_view> ProviderConfig::usable_api_key() const {
  if (!api_key || api_key->view() == redacted_key) return std::nullopt;
  std::string_view key = api_key->view();
  if (key.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return std::nullopt;
  return key;
}

AppConfig AppConfig::defaults() {
  AppConfig config;
  config.data.path = runtime::resolve_data_root();
  config.pipeline = default_pipeline_config();
  return config;
}

// --- TOML ---------------------------------------------------------------------

void HttpConfig::serialize_toml(toml::Writer& out) const {
  out.unsigned_integer("connect_timeout", connect_timeout);
  out.unsigned_integer("read_timeout", read_timeout);
  out.unsigned_integer("max_retries", max_retries);
}

void PipelineConfig::serialize_toml(toml::Writer& out) const {
  for (const PipelineStage& stage : pipeline_stages()) out.string(stage.field, this->*stage.member);
}

void ProviderConfig::serialize_toml(toml::Writer& out) const {
  out.string("id", id);
  if (base_url) out.string("base_url", *base_url);
  if (api_key) out.string("api_key", redacted_key);
}

Result<std::string> AppConfig::serialize_toml() const {
  toml::Writer out;
  // An empty list goes ahead of the first header, or it would land in the
  // last table and read back as a key of that table.
  if (providers.empty()) out.raw("providers", "[]");
  out.table("data");
  out.string("path", data.path.string());
  out.table("http");
  http.serialize_toml(out);
  out.table("pipeline");
  pipeline.serialize_toml(out);
  for (const ProviderConfig& provider : providers) {
    out.array_table("providers");
    provider.serialize_toml(out);
  }
  return out.take();
}

// --- JSON -----------------------------------------------------------------------

json::Value DataConfig::to_json_value() const {
  return json::Value::from_members({{"path", json::Value(path.string())}});
}

json::Value HttpConfig::to_json_value() const {
  return json::Value::from_members({
      {"connect_timeout", json::Value(connect_timeout)},
      {"read_timeout", json::Value(read_timeout)},
      {"max_retries", json::Value(static_cast<std::uint64_t>(max_retries))},
  });
}

json::Value PipelineConfig::to_json_value() const {
  json::Object members;
  for (const PipelineStage& stage : pipeline_stages())
    members.push_back({std::string(stage.field), json::Value(this->*stage.member)});
  return json::Value::from_members(std::move(members));
}

json::Value ProviderConfig::to_json_value() const {
  json::Object members;
  members.push_back({"id", json::Value(id)});
  if (base_url) members.push_back({"base_url", json::Value(*base_url)});
  if (api_key) members.push_back({"api_key", json::Value(redacted_key)});
  return json::Value::from_members(std::move(members));
}

json::Value AppConfig::to_json_value() const {
  json::Array list;
  for (const ProviderConfig& provider : providers) list.push_back(provider.to_json_value());
  return json::Value::from_members({
      {"data", data.to_json_value()},
      {"http", http.to_json_value()},
      {"pipeline", pipeline.to_json_value()},
      {"providers", json::Value(std::move(list))},
  });
}

}  // namespace velumi::app::config
