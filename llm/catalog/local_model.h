#pragma once
// The built-in GGUF translation models that run locally through llama.cpp:
// each has a stable id, the Hugging Face repository and file of its weights
// and the target languages it is offered for.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "llm/catalog/language.h"
#include "llm/catalog/llm_catalog_model.h"

namespace velumi::llm {

class LocalModel {
 public:
  // Declaration order is the catalogue order; the index is stored as one byte.
  enum Id : std::uint8_t {
    vntl_llama3_8b_v2,
    lfm2_5_1_2b_instruct,
    sakura_galtransl_7b_v3_7,
    sakura_1_5b_qwen2_5_v1_0,
    hunyuan_mt_7b,
    sugoi_14b_ultra,
    sugoi_32b_ultra,
    gemma4_e2b_it,
    gemma4_e4b_it,
    gemma4_12b_it,
    gemma4_26b_a4b_it,
    gemma4_31b_it,
    gemma4_e2b_uncensored,
    gemma4_e4b_uncensored,
    qwen3_5_0_8b,
    qwen3_5_2b,
    qwen3_5_4b,
    qwen3_5_9b,
    qwen3_5_27b,
    qwen3_5_35b_a3b,
    qwen3_6_27b,
    qwen3_6_35b_a3b,
    qwen3_5_2b_uncensored,
    qwen3_5_4b_uncensored,
    qwen3_5_9b_uncensored,
    qwen3_5_27b_uncensored,
    qwen3_5_35b_a3b_uncensored,
    qwen3_6_27b_uncensored,
    qwen3_6_35b_a3b_uncensored,
  };
  static constexpr std::size_t count = 29;

  constexpr LocalModel(Id id) : id_(id) {}  // NOLINT: a model is its id

  constexpr Id index() const { return id_; }
  // "vntl-llama3-8b-v2", …: the text clients send and the catalogue shows.
  std::string_view id() const;
  // The Hugging Face repository holding the weights.
  std::string_view repo() const;
  // The GGUF file in that repository.
  std::string_view filename() const;
  // "*" for every language, else tags separated by commas.
  std::string_view language_list() const;
  // The target languages: all 42 in table order for "*", else the listed
  // tags in their written order.
  std::vector<Language> languages() const;

  // Every model in catalogue order.
  static std::span<const LocalModel, count> all();

  constexpr bool operator==(const LocalModel&) const = default;

 private:
  Id id_;
};

// The model whose id is exactly `id` (case-sensitive, no trimming).
std::optional<LocalModel> parse_local_model(std::string_view id);

// One catalogue entry per local model, in catalogue order: target {local,
// id}, name = id, languages = the model's tags. Built on every call.
std::vector<LlmCatalogModel> local_llm_catalog_models();
// The catalogue route's "localModels".
std::vector<LlmCatalogModel> local_model_catalog();

}  // namespace velumi::llm

template <>
struct fmt::formatter<velumi::llm::LocalModel> : fmt::formatter<std::string_view> {
  auto format(velumi::llm::LocalModel model, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(model.id(), ctx);
  }
};
