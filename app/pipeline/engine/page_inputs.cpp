/*
 * Checks a page for the masks an engine needs and words the message for a missing one. Each needed
 * kind is mapped to a mask role, which is then searched for among the page's nodes.
 */
#include "app/pipeline/engine/page_inputs.h"

#include <variant>

#include <fmt/format.h>

namespace velumi::app::pipeline {
namespace {

std::optional<core::MaskRole> mask_role_of(ArtifactKind kind) {
  switch (kind) {
    case ArtifactKind::SegmentMask: return core::MaskRole::segment;
    case ArtifactKind::BubbleMask: return core::MaskRole::bubble;
    case ArtifactKind::BrushMask: return core::MaskRole::brush_inpaint;
    default: return std::nullopt;
  }
}

bool has_mask(const core::Page& page, core::MaskRole role) {
  for (const auto& entry : page.nodes) {
    const auto* mask = std::get_if<core::MaskData>(&entry.value.kind);
    if (mask && mask->role == role) return true;
  }
  return false;
}

}  // namespace

std::optional<ArtifactKind> missing_page_input(const EngineInfo& info, const core::Page& page) {
  for (ArtifactKind kind : info.needs) {
    std::optional<core::MaskRole> role = mask_role_of(kind);
    // Needs without a mask role, such as OcrText, pass unchecked. The first missing mask in
    // `needs` order is returned, even if later ones are missing too.
    if (role && !has_mask(page, *role)) return kind;
  }
  return std::nullopt;
}

std::string missing_input_text(ArtifactKind kind) {
  switch (kind) {
    case ArtifactKind::SegmentMask: return "no Segment mask on page";
    case ArtifactKind::BubbleMask: return "no Bubble mask on page";
    // Written out because the role's name differs from the kind's, which the default case would
    // print as "BrushMask".
    case ArtifactKind::BrushMask: return "no BrushInpaint mask on page";
    default: return fmt::format("no {} on page", artifact_kind_name(kind));
  }
}

}  // namespace velumi::app::pipeline
