#pragma once
// The API's component descriptions of the record patches and of `Op`
// (OpenAPI 3.1). Patches have no required member and every member is
// nullable; each operation is an object with one member named by its tag,
// whose members keep the snake_case names of the operation's JSON form.

#include "base/json/schema.h"
#include "core/op/op.h"
#include "core/op/record_patch.h"
#include "core/protocol/scene_schemas.h"

VELUMI_DESCRIBED(velumi::core::Op, "Op");
VELUMI_DESCRIBED(velumi::core::ProjectMetaPatch, "ProjectMetaPatch");
VELUMI_DESCRIBED(velumi::core::PagePatch, "PagePatch");
VELUMI_DESCRIBED(velumi::core::NodePatch, "NodePatch");
VELUMI_DESCRIBED(velumi::core::NodeDataPatch, "NodeDataPatch");
VELUMI_DESCRIBED(velumi::core::TextDataPatch, "TextDataPatch");
VELUMI_DESCRIBED(velumi::core::ImageDataPatch, "ImageDataPatch");
VELUMI_DESCRIBED(velumi::core::MaskDataPatch, "MaskDataPatch");
