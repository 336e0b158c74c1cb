#pragma once
// The API's component descriptions of the engine catalogue (OpenAPI 3.1).

#include "app/pipeline/engine_catalog.h"
#include "base/json/schema.h"

VELUMI_DESCRIBED(velumi::app::pipeline::EngineCatalog, "EngineCatalog");
VELUMI_DESCRIBED(velumi::app::pipeline::EngineCatalogEntry, "EngineCatalogEntry");
