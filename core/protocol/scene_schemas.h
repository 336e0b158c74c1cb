#pragma once
// The API's component descriptions of the scene records, the text block's
// records, the identifiers and the content address (OpenAPI 3.1). Each record
// is described member for member as its JSON form writes it: camelCase
// names, required members in declaration order, optional members nullable.

#include "base/json/schema.h"
#include "core/scene/ids_schema.h"
#include "core/scene/scene.h"
#include "core/text/text_data.h"

VELUMI_DESCRIBED(velumi::core::Scene, "Scene");
VELUMI_DESCRIBED(velumi::core::ProjectMeta, "ProjectMeta");
VELUMI_DESCRIBED(velumi::core::ProjectStyle, "ProjectStyle");
VELUMI_DESCRIBED(velumi::core::Page, "Page");
VELUMI_DESCRIBED(velumi::core::Node, "Node");
VELUMI_DESCRIBED(velumi::core::NodeKind, "NodeKind");
VELUMI_DESCRIBED(velumi::core::Transform, "Transform");
VELUMI_DESCRIBED(velumi::core::ImageData, "ImageData");
VELUMI_DESCRIBED(velumi::core::ImageRole, "ImageRole");
VELUMI_DESCRIBED(velumi::core::MaskData, "MaskData");
VELUMI_DESCRIBED(velumi::core::MaskRole, "MaskRole");
VELUMI_DESCRIBED(velumi::core::BlobRef, "BlobRef");
VELUMI_DESCRIBED(velumi::core::TextData, "TextData");
VELUMI_DESCRIBED(velumi::core::TextDirection, "TextDirection");
VELUMI_DESCRIBED(velumi::core::TextAlign, "TextAlign");
VELUMI_DESCRIBED(velumi::core::TextStyle, "TextStyle");
VELUMI_DESCRIBED(velumi::core::TextStrokeStyle, "TextStrokeStyle");
VELUMI_DESCRIBED(velumi::core::TextShaderEffect, "TextShaderEffect");
VELUMI_DESCRIBED(velumi::core::FontPrediction, "FontPrediction");
VELUMI_DESCRIBED(velumi::core::TopFont, "TopFont");
VELUMI_DESCRIBED(velumi::core::NamedFontPrediction, "NamedFontPrediction");

namespace velumi::core {

// The identifier schema (a string of format uuid) as a plain JSON Schema,
// for the agent tools' input schemas; serves both identifier types.
json::Value identifier_json_schema();

}  // namespace velumi::core
