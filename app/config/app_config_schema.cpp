/*
 * Builds the JSON schemas that describe the configuration records. The top record refers to its
 * four sections by name and its schemas function collects those same sections, so the two lists
 * must change together. The sections refer to no further components and collect nothing. Property
 * names are spelled out by hand and have to follow the records' written forms.
 */
#include "app/config/app_config_schema.h"

namespace velumi::json {

// The described defaults are those of a default configuration built for the
// purpose, never the loaded one: the data path is the data root as resolved
// now, and nothing of "config.toml" shows.
Schema Described<app::config::AppConfig>::schema() {
  using app::config::AppConfig;
  // The default configuration has no providers, so this default comes out as an empty array; the
  // loop keeps it right if that changes.
  Array providers;
  for (const app::config::ProviderConfig& p : AppConfig::defaults().providers) providers.push_back(p.to_json_value());
  return Schema::object()
      .optional("data", Schema::with_default_ref(ref<app::config::DataConfig>(), AppConfig::defaults().data.to_json_value()))
      .optional("http", Schema::with_default_ref(ref<app::config::HttpConfig>(), AppConfig::defaults().http.to_json_value()))
      .optional("pipeline",
                Schema::with_default_ref(ref<app::config::PipelineConfig>(), AppConfig::defaults().pipeline.to_json_value()))
      .optional("providers", Schema::array(ref<app::config::ProviderConfig>()).with_default(Value(std::move(providers))));
}
void Described<app::config::AppConfig>::schemas(ComponentList& out) {
  collect<app::config::DataConfig, app::config::HttpConfig, app::config::PipelineConfig, app::config::ProviderConfig>(out);
}

// The path has no default at this level because it depends on the machine; the top record supplies
// one for the whole section.
Schema Described<app::config::DataConfig>::schema() { return Schema::object().member("path", Schema::string()); }
void Described<app::config::DataConfig>::schemas(ComponentList&) {}

Schema Described<app::config::HttpConfig>::schema() {
  // Default construction gives the member initialisers, 20, 300 and 3, so the schema follows them.
  const app::config::HttpConfig d;
  return Schema::object()
      .optional("connect_timeout", Schema::u64().with_default(Value(d.connect_timeout)))
      .optional("read_timeout", Schema::u64().with_default(Value(d.read_timeout)))
      .optional("max_retries", Schema::u32().with_default(Value(std::uint64_t{d.max_retries})));
}
void Described<app::config::HttpConfig>::schemas(ComponentList&) {}

Schema Described<app::config::PipelineConfig>::schema() {
  // A plain PipelineConfig would hold eight empty strings, so the engine ids come from the
  // function.
  const app::config::PipelineConfig d = app::config::default_pipeline_config();
  const auto engine = [](const std::string& id) { return Schema::string().with_default(Value(id)); };
  return Schema::object()
      .optional("detector", engine(d.detector))
      .optional("font_detector", engine(d.font_detector))
      .optional("segmenter", engine(d.segmenter))
      .optional("bubble_segmenter", engine(d.bubble_segmenter))
      .optional("ocr", engine(d.ocr))
      .optional("translator", engine(d.translator))
      .optional("inpainter", engine(d.inpainter))
      .optional("renderer", engine(d.renderer))
      .with_description(
          "Engine selection for each pipeline stage.\n"
          "Values are engine IDs (e.g. \"pp-doclayout-v3\", \"comic-text-detector\").\n"
          "Empty string means use default.");
}
void Described<app::config::PipelineConfig>::schemas(ComponentList&) {}

Schema Described<app::config::ProviderConfig>::schema() {
  // Only the id lacks an optional mark. The placeholder is also meaningful on the way in:
  // apply_patch treats it like an absent key and keeps the one the provider already has.
  return Schema::object()
      .member("id", Schema::string())
      .optional("base_url", Schema::nullable(Schema::string()))
      .optional("api_key", Schema::nullable(Schema::string())
                               .with_description("Populated from credential storage on `load()`, never written to "
                                                 "config.toml.\nSerializes as `\"[REDACTED]\"` in API responses."));
}
void Described<app::config::ProviderConfig>::schemas(ComponentList&) {}

}  // namespace velumi::json
