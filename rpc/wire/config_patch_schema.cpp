/*
 * Describes the configuration patch for the API, in the form its JSON reader accepts. The top
 * record refers to its four parts by ref and lists the same four in schemas(); the parts hold
 * plain values, so their schemas() are empty. Member names and number widths repeat those of the
 * reader and have to be changed in both places.
 */
#include "rpc/wire/config_patch_schema.h"

namespace velumi::json {

namespace {
// Used under optional(), this lets a client either leave a text member out or send null; the
// reader takes both as absent.
Schema nullable_string() { return Schema::nullable(Schema::string()); }
}  // namespace

Schema Described<app::config::ConfigPatch>::schema() {
  using namespace app::config;
  // The first with_description belongs to the "providers" value, being chained inside that
  // member's argument; the last one describes the patch as a whole.
  return Schema::object()
      .optional("data", Schema::nullable(ref<DataConfigPatch>()))
      .optional("http", Schema::nullable(ref<HttpConfigPatch>()))
      .optional("pipeline", Schema::nullable(ref<PipelineConfigPatch>()))
      .optional("providers", Schema::nullable(Schema::array(ref<ProviderPatch>()))
                                 .with_description("If present, replaces the entire list. Api_key values of "
                                                   "`\"[REDACTED]\"`\nare interpreted as \"leave the existing "
                                                   "secret alone\"."))
      .with_description(
          "Sparse patch for `velumi_app::AppConfig`. Missing fields mean \"leave\n"
          "as-is\". The `providers` field, if present, replaces the whole provider\n"
          "list \u2014 we do not merge by id because ordering is meaningful.");
}
void Described<app::config::ConfigPatch>::schemas(ComponentList& out) {
  using namespace app::config;
  // ProviderPatch is needed here although it is referred to only as the item type of an array.
  collect<DataConfigPatch, HttpConfigPatch, PipelineConfigPatch, ProviderPatch>(out);
}

Schema Described<app::config::DataConfigPatch>::schema() {
  return Schema::object().optional("path", nullable_string());
}
void Described<app::config::DataConfigPatch>::schemas(ComponentList&) {}

Schema Described<app::config::HttpConfigPatch>::schema() {
  return Schema::object()
      .optional("connectTimeout", Schema::nullable(Schema::u64()))
      .optional("readTimeout", Schema::nullable(Schema::u64()))
      .optional("maxRetries", Schema::nullable(Schema::u32()));
}
void Described<app::config::HttpConfigPatch>::schemas(ComponentList&) {}

Schema Described<app::config::PipelineConfigPatch>::schema() {
  Schema s = Schema::object();
  // The names are added to `s` in place, in the order in which the reader lists them. Each has the
  // same form, so a new pipeline member needs just its name here, but also an entry in both lists
  // of the reader.
  for (const char* name : {"detector", "fontDetector", "segmenter", "bubbleSegmenter", "ocr", "translator",
                           "inpainter", "renderer"}) {
    s.optional(name, nullable_string());
  }
  return s;
}
void Described<app::config::PipelineConfigPatch>::schemas(ComponentList&) {}

Schema Described<app::config::ProviderPatch>::schema() {
  // The id is a plain member, as the reader requires it to tell which provider an entry is about.
  return Schema::object()
      .member("id", Schema::string())
      .optional("baseUrl", nullable_string())
      .optional("apiKey", nullable_string().with_description(
                              "`\"[REDACTED]\"` \u2192 keep existing keyring secret; empty \u2192 clear; "
                              "otherwise save."));
}
void Described<app::config::ProviderPatch>::schemas(ComponentList&) {}

}  // namespace velumi::json
