#pragma once
// The body of PUT "/llm/current": which translation model to use and the
// generation options to use with it, with their JSON readers (body only).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/read.h"
#include "llm/catalog/llm_target.h"

namespace velumi::rpc::wire {

using llm::LlmTargetKind;
inline constexpr std::string_view llm_target_kind_names[] = {"local", "provider"};

// The route refuses a provider target without `provider_id` ("provider
// target missing provider_id"), the reader does not.
using llm::LlmTarget;

struct LlmGenerationOptions {
  std::optional<double> temperature;  // no range checked here
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::string> custom_system_prompt;
  bool operator==(const LlmGenerationOptions&) const = default;
};

struct LlmLoadRequest {
  LlmTarget target;
  std::optional<LlmGenerationOptions> options;
  bool operator==(const LlmLoadRequest&) const = default;
};

}  // namespace velumi::rpc::wire

namespace velumi::json {

template <>
struct Reader<rpc::wire::LlmTarget> {
  static rpc::wire::LlmTarget read(Source& src);
};
template <>
struct Reader<rpc::wire::LlmGenerationOptions> {
  static rpc::wire::LlmGenerationOptions read(Source& src);
};
template <>
struct Reader<rpc::wire::LlmLoadRequest> {
  static rpc::wire::LlmLoadRequest read(Source& src);
};

}  // namespace velumi::json
