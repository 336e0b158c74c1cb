#pragma once
// The API's component description of `ProjectSummary` (OpenAPI 3.1).

#include "app/project/project_summary.h"
#include "base/json/schema.h"

VELUMI_DESCRIBED(velumi::app::ProjectSummary, "ProjectSummary");
