#pragma once
// The stage table: each of the eight pipeline stages, the artifact kind its
// engine must produce, and its default engine. The configuration keeps its
// stage engines fit by it and the engine catalogue groups engines by it, so
// the catalogue lists exactly the ids the configuration accepts.

#include <array>
#include <string>
#include <string_view>

#include "app/config/app_config.h"
#include "app/pipeline/engine/artifact_kind.h"

namespace velumi::app::config {

struct PipelineStage {
  std::string_view field;           // member of PipelineConfig, as in "config.toml"
  std::string_view catalog_member;  // member of the engine catalogue's JSON form
  ::velumi::app::pipeline::ArtifactKind kind;
  std::string_view default_engine;
  std::string PipelineConfig::*member;
};

// The eight stages, in the order of every use.
const std::array<PipelineStage, 8>& pipeline_stages();

}  // namespace velumi::app::config
