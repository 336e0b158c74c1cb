#pragma once
// The body of PUT "/llm/current": which translation model to use and the
// generation options to use with it, with their JSON readers (body only).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/read.h"

namespace velumi::rpc::wire {

enum class LlmTargetKind : std::uint8_t { local = 0, provider = 1 };
inline constexpr std::string_view llm_target_kind_names[] = {"local", "provider"};

struct LlmTarget {
  LlmTargetKind kind = LlmTargetKind::local;
  // A local catalogue identifier, or the provider's own model identifier.
  std::string model_id;
  // Meaningful for a provider target; the route refuses a provider target
  // without it ("provider target missing provider_id"), the reader does not.
  std::optional<std::string> provider_id;
  bool operator==(const LlmTarget&) const = default;
};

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
