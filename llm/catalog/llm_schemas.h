#pragma once
// The API's component descriptions of a translation target and of one model
// of the catalogue (OpenAPI 3.1); the routes' other language-model records
// are described beside their wire forms.

#include "base/json/schema.h"
#include "llm/catalog/llm_catalog_model.h"
#include "llm/catalog/llm_target.h"

VELUMI_DESCRIBED(velumi::llm::LlmTarget, "LlmTarget");
VELUMI_DESCRIBED(velumi::llm::LlmTargetKind, "LlmTargetKind");
VELUMI_DESCRIBED(velumi::llm::LlmCatalogModel, "LlmCatalogModel");
