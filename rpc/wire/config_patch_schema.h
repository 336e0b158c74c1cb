#pragma once
// The API descriptions of the configuration patch as PATCH "/config" reads it
// (config_patch_reader.h): camelCase members, every one optional and
// nullable except a provider entry's id. "ConfigPatch" and its parts
// "DataConfigPatch", "HttpConfigPatch", "PipelineConfigPatch",
// "ProviderPatch".

#include "app/config/config_patch.h"
#include "base/json/schema.h"

VELUMI_DESCRIBED(velumi::app::config::DataConfigPatch, "DataConfigPatch");
VELUMI_DESCRIBED(velumi::app::config::HttpConfigPatch, "HttpConfigPatch");
VELUMI_DESCRIBED(velumi::app::config::PipelineConfigPatch, "PipelineConfigPatch");
VELUMI_DESCRIBED(velumi::app::config::ProviderPatch, "ProviderPatch");
VELUMI_DESCRIBED(velumi::app::config::ConfigPatch, "ConfigPatch");
