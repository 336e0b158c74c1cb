#pragma once
// Pieces of the "velumi-renderer" engine that its tests check on their own.

#include <optional>
#include <string>

#include "core/scene/transform.h"

namespace velumi::app::pipeline::engines {

// The target language as the renderer takes it: a recognised language's tag ("ja" → "ja-JP"),
// anything else unchanged, nothing for no language.
std::optional<std::string> render_language(const std::optional<std::string>& target_language);

// The sprite's placement with x, y, width and height rounded half away from zero; rotation kept.
core::Transform rounded_sprite_transform(const core::Transform& placement);

}  // namespace velumi::app::pipeline::engines
