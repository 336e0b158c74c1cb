#pragma once
// The inputs an engine needs that a page holds as nodes of its own: the
// segment, bubble and brush masks. An engine run on a page that lacks one
// can only fail; a caller that runs one engine on a page for a client (the
// repair stroke) asks first, and tells the client what is missing. The
// other needs (text boxes, recognised text, ...) are not checked: an engine
// finds none of those and does nothing.

#include <optional>
#include <string>

#include "app/pipeline/engine/engine.h"
#include "core/scene/scene.h"

namespace velumi::app::pipeline {

// The first of `info.needs` that is a mask role `page` has no mask of.
std::optional<ArtifactKind> missing_page_input(const EngineInfo& info, const core::Page& page);

// "no Segment mask on page", "no Bubble mask on page", "no BrushInpaint mask on page"
// (the engines' own words when they meet such a page); the kind's name for others.
std::string missing_input_text(ArtifactKind kind);

}  // namespace velumi::app::pipeline
