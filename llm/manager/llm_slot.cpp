/*
 * Flattens the slot's variant into the status, target and error that the API reports, and builds
 * the two kinds of target.
 */
#include "llm/manager/llm_slot.h"

namespace velumi::llm {

LlmState llm_state_from_slot(const LlmSlot& value) {
  struct Mapping {
    LlmState operator()(const slot::Empty&) const { return {}; }
    LlmState operator()(const slot::Loading& s) const { return {LlmStateStatus::loading, s.target, std::nullopt}; }
    LlmState operator()(const slot::LocalReady& s) const {
      return {LlmStateStatus::ready, local_model_target(s.model), std::nullopt};
    }
    LlmState operator()(const slot::ProviderReady& s) const {
      return {LlmStateStatus::ready, s.target, std::nullopt};
    }
    LlmState operator()(const slot::Failed& s) const { return {LlmStateStatus::failed, s.target, s.error}; }
  };
  // std::visit needs an overload for each alternative, so a new one added to LlmSlot does not
  // compile until it is given its mapping here.
  return std::visit(Mapping{}, value);
}

LlmTarget local_model_target(LocalModel model) {
  return LlmTarget{LlmTargetKind::local, std::string(model.id()), std::nullopt};
}

LlmTarget provider_model_target(std::string_view provider_id, std::string_view model_id) {
  return LlmTarget{LlmTargetKind::provider, std::string(model_id), std::string(provider_id)};
}

}  // namespace velumi::llm
