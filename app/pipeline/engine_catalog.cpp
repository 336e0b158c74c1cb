/*
 * Sorts registered engines into one list per pipeline stage and writes those lists as JSON.
 * Filling and writing both walk the configuration's stage table and reach the lists through
 * stage_lists, so a row's index ties its kind, its list and its JSON member together.
 */
#include "app/pipeline/engine_catalog.h"

#include "app/config/pipeline_stages.h"
#include "app/pipeline/engine/engine_registry.h"

namespace velumi::app::pipeline {

namespace {

// The catalogue's list for each stage, in the stage table's order.
std::array<std::vector<EngineCatalogEntry>*, 8> stage_lists(EngineCatalog& c) {
  // The loops index this array by stage table row, so entry i must be the list for row i.
  return {&c.detectors, &c.font_detectors, &c.segmenters, &c.bubble_segmenters,
          &c.ocr,       &c.translators,    &c.inpainters, &c.renderers};
}

}  // namespace

EngineCatalog engine_catalog() { return engine_catalog(engine_registry()); }

EngineCatalog engine_catalog(std::span<const EngineInfo* const> registry) {
  EngineCatalog catalog;
  auto lists = stage_lists(catalog);
  const auto& stages = config::pipeline_stages();
  for (std::size_t s = 0; s < stages.size(); ++s) {
    for (const EngineInfo* engine : registry) {
      // Each engine is tested against each stage, so one that produces two stages' kinds gets an
      // entry in both lists.
      if (!engine->produces_kind(stages[s].kind)) continue;
      EngineCatalogEntry entry{std::string(engine->id), std::string(engine->name), {}};
      // Names all kinds the engine produces, not just the one that matched this stage.
      for (ArtifactKind kind : engine->produces) entry.produces.emplace_back(artifact_kind_name(kind));
      lists[s]->push_back(std::move(entry));
    }
  }
  return catalog;
}

json::Value EngineCatalog::to_json_value() const {
  // The lists are only read here; the cast lets the one helper serve const catalogues too.
  auto lists = stage_lists(const_cast<EngineCatalog&>(*this));
  const auto& stages = config::pipeline_stages();
  json::Object members;
  for (std::size_t s = 0; s < stages.size(); ++s) {
    json::Array entries;
    for (const EngineCatalogEntry& entry : *lists[s]) {
      json::Array produces;
      for (const std::string& kind : entry.produces) produces.emplace_back(kind);
      entries.push_back(json::Value::from_members({
          {"id", json::Value(entry.id)},
          {"name", json::Value(entry.name)},
          {"produces", json::Value(std::move(produces))},
      }));
    }
    // A stage without engines is still written, as an empty array.
    members.push_back({std::string(stages[s].catalog_member), json::Value(std::move(entries))});
  }
  return json::Value::from_members(std::move(members));
}

}  // namespace velumi::app::pipeline
