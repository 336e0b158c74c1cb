/*
 * Describes the catalogue's JSON for the API's components: an object with one array of entries per
 * stage, each entry made of strings and a string array.
 */
#include "app/pipeline/engine_catalog_schema.h"

namespace velumi::json {

using app::pipeline::EngineCatalog;
using app::pipeline::EngineCatalogEntry;

Schema Described<EngineCatalog>::schema() {
  Schema s = Schema::object();
  // These names must equal the catalog_member names that EngineCatalog::to_json_value writes, or
  // the description no longer fits the output.
  for (const char* stage : {"detectors", "fontDetectors", "segmenters", "bubbleSegmenters", "ocr", "translators",
                            "inpainters", "renderers"})
    s.member(stage, Schema::array(ref<EngineCatalogEntry>()));
  return s;
}
// One entry per stage, all equal.
void Described<EngineCatalog>::schemas(ComponentList& out) {
  collect<EngineCatalogEntry, EngineCatalogEntry, EngineCatalogEntry, EngineCatalogEntry, EngineCatalogEntry,
          EngineCatalogEntry, EngineCatalogEntry, EngineCatalogEntry>(out);
}

Schema Described<EngineCatalogEntry>::schema() {
  return Schema::object()
      .member("id", Schema::string())
      .member("name", Schema::string())
      .member("produces", Schema::array(Schema::string()));
}
// An entry refers to no other component, so there is nothing to collect.
void Described<EngineCatalogEntry>::schemas(ComponentList&) {}

}  // namespace velumi::json
