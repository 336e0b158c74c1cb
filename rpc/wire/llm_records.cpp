/*
 * Reads the body of a model load request from JSON. Each reader gives read_record a table of
 * members and a callback that is told a member's index and fills the matching field; the request's
 * reader hands its two members on to the other two readers.
 */
#include "rpc/wire/llm_records.h"

namespace velumi::json {

using namespace velumi::rpc::wire;

LlmTarget Reader<LlmTarget>::read(Source& src) {
  // The order here is the numbering of the switch below, so a member moved or inserted needs its
  // case changed too.
  static constexpr MemberSpec members[] = {
      {"kind", Presence::required}, {"modelId", Presence::required}, {"providerId", Presence::optional}};
  LlmTarget out;
  read_record(src, {"LlmTarget", members}, [&](std::size_t m) {
    switch (m) {
      // The name's position in llm_target_kind_names becomes the enum value, so that table must
      // keep the enumerators' order.
      case 0: out.kind = static_cast<LlmTargetKind>(read_unit_variant(src, llm_target_kind_names)); break;
      case 1: out.model_id = read_string(src); break;
      case 2: out.provider_id = read_optional(src, [&] { return read_string(src); }); break;
    }
  });
  return out;
}

LlmGenerationOptions Reader<LlmGenerationOptions>::read(Source& src) {
  static constexpr MemberSpec members[] = {{"temperature", Presence::optional},
                                           {"maxTokens", Presence::optional},
                                           {"customSystemPrompt", Presence::optional}};
  LlmGenerationOptions out;
  read_record(src, {"LlmGenerationOptions", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.temperature = read_optional(src, [&] { return read_f64(src); }); break;
      case 1: out.max_tokens = read_optional(src, [&] { return read_u32(src); }); break;
      case 2: out.custom_system_prompt = read_optional(src, [&] { return read_string(src); }); break;
    }
  });
  return out;
}

LlmLoadRequest Reader<LlmLoadRequest>::read(Source& src) {
  static constexpr MemberSpec members[] = {{"target", Presence::required},
                                           {"options", Presence::optional_defaulted}};
  LlmLoadRequest out;
  read_record(src, {"LlmLoadRequest", members}, [&](std::size_t m) {
    if (m == 0)
      out.target = Reader<LlmTarget>::read(src);
    else
      out.options = read_optional(src, [&] { return Reader<LlmGenerationOptions>::read(src); });
  });
  return out;
}

}  // namespace velumi::json
