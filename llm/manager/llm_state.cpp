/*
 * Names each status for the wire form; a value outside the enum leaves the switch and reads
 * "failed".
 */
#include "llm/manager/llm_state.h"

namespace velumi::llm {

std::string_view text_of(LlmStateStatus status) {
  switch (status) {
    case LlmStateStatus::empty: return "empty";
    case LlmStateStatus::loading: return "loading";
    case LlmStateStatus::ready: return "ready";
    case LlmStateStatus::failed: return "failed";
  }
  return "failed";
}

}  // namespace velumi::llm
