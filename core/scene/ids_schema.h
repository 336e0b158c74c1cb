#pragma once
// The API descriptions of the two identifier types: a string of format
// "uuid", registered as "PageId" and as "NodeId" (one builder serves both).

#include "base/json/schema.h"
#include "core/scene/ids.h"

VELUMI_DESCRIBED(velumi::core::PageId, "PageId");
VELUMI_DESCRIBED(velumi::core::NodeId, "NodeId");
