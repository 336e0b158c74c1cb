#pragma once
// The engine catalogue: for each of the eight pipeline stages, the
// registered engines that can serve it (those producing the stage's kind),
// newest registration first. Built afresh on every call from the registry
// and the configuration's stage table, so it lists exactly the ids the
// configuration accepts for each stage.

#include <span>
#include <string>
#include <vector>

#include "app/pipeline/engine/engine.h"
#include "base/json/value.h"

namespace velumi::app::pipeline {

struct EngineCatalogEntry {
  std::string id;
  std::string name;
  std::vector<std::string> produces;  // kind names, in the engine's order
  bool operator==(const EngineCatalogEntry&) const = default;
};

struct EngineCatalog {
  std::vector<EngineCatalogEntry> detectors;
  std::vector<EngineCatalogEntry> font_detectors;
  std::vector<EngineCatalogEntry> segmenters;
  std::vector<EngineCatalogEntry> bubble_segmenters;
  std::vector<EngineCatalogEntry> ocr;
  std::vector<EngineCatalogEntry> translators;
  std::vector<EngineCatalogEntry> inpainters;
  std::vector<EngineCatalogEntry> renderers;

  // {"detectors": [{"id", "name", "produces"}...], "fontDetectors": ...}
  json::Value to_json_value() const;
};

EngineCatalog engine_catalog();
// The catalogue of any list of engines in registry order (newest first).
EngineCatalog engine_catalog(std::span<const EngineInfo* const> registry);

}  // namespace velumi::app::pipeline
