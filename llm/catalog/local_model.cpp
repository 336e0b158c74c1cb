/*
 * Holds the table of local models and builds the catalogue entries from it. A model is an index
 * into the table, so its id, repository, file name and language text are read straight from its
 * row. The language text is parsed into Language values on demand, and the catalogue turns these
 * back into tags, so a tag that does not parse stops the catalogue from being built. Nothing is
 * cached: each call for the languages or the catalogue does the work again.
 */
#include "llm/catalog/local_model.h"

#include <stdexcept>
#include <utility>

namespace velumi::llm {
namespace {

// `languages` is either a comma-separated list of texts that parse_language accepts, or
// `every_language` alone.
struct ModelRow {
  std::string_view id;
  std::string_view repo;
  std::string_view filename;
  std::string_view languages;
};

// Recognised only as the whole list. Mixed with tags, as in "*,en-US", it would be parsed as a tag
// and make languages() throw.
constexpr std::string_view every_language = "*";

// Row order must follow LocalModel::Id, since the accessors index by id. Too many rows fail to
// compile, but too few leave empty ones at the end, for which languages() throws. A model that
// lacks even a few languages needs its list written out: the longest one here has 39 tags, without
// bg-BG, be-BY and hu-HU.
constexpr ModelRow model_rows[LocalModel::count] = {
    {"vntl-llama3-8b-v2", "pale-wren/vntl-llama3-8b-v2-gguf", "vntl-llama3-8b-v2-hf-q5_k_m.gguf", "en-US"},
    {"lfm2.5-1.2b-instruct", "LiquidAI/LFM2.5-1.2B-Instruct-GGUF", "LFM2.5-1.2B-Instruct-Q4_K_M.gguf",
     "en-US,ar-SA,zh-CN,fr-FR,de-DE,ja-JP,ko-KR,pt-PT,es-ES"},
    {"sakura-galtransl-7b-v3.7", "SakuraLLM/Sakura-GalTransl-7B-v3.7", "Sakura-Galtransl-7B-v3.7-IQ4_XS.gguf",
     "zh-CN"},
    {"sakura-1.5b-qwen2.5-v1.0", "lorvel7171/Sakura-1.5B-Qwen2.5-v1.0-GGUF-IMX", "sakura-1.5b-qwen2.5-v1.0-Q5KS.gguf",
     "zh-CN"},
    {"hunyuan-mt-7b", "Corvane/Hunyuan-MT-7B-GGUF", "Hunyuan-MT-7B-q4_k_m.gguf",
     "zh-CN,en-US,fr-FR,pt-PT,pt-BR,es-ES,ja-JP,tr-TR,ru-RU,ar-SA,ko-KR,th-TH,it-IT,de-DE,vi-VN,ms-MY,id-ID,fil-PH,"
     "hi-IN,zh-TW,pl-PL,cs-CZ,nl-NL,km-KH,my-MM,fa-IR,gu-IN,ur-PK,te-IN,mr-IN,he-IL,bn-BD,ta-IN,uk-UA,bo-CN,kk-KZ,"
     "mn-MN,ug-CN,yue-HK"},
    {"sugoi-14b-ultra", "sugoitoolkit/Sugoi-14B-Ultra-GGUF", "Sugoi-14B-Ultra-Q4_K_M.gguf", "en-US"},
    {"sugoi-32b-ultra", "sugoitoolkit/Sugoi-32B-Ultra-GGUF", "Sugoi-32B-Ultra-Q4_K_M.gguf", "en-US"},
    {"gemma4-e2b-it", "unsloth/gemma-4-E2B-it-GGUF", "gemma-4-E2B-it-Q4_K_M.gguf", every_language},
    {"gemma4-e4b-it", "unsloth/gemma-4-E4B-it-GGUF", "gemma-4-E4B-it-Q4_K_M.gguf", every_language},
    {"gemma4-12b-it", "unsloth/gemma-4-12b-it-GGUF", "gemma-4-12b-it-Q4_K_M.gguf", every_language},
    {"gemma4-26b-a4b-it", "unsloth/gemma-4-26B-A4B-it-GGUF", "gemma-4-26B-A4B-it-UD-Q4_K_M.gguf", every_language},
    {"gemma4-31b-it", "unsloth/gemma-4-31B-it-GGUF", "gemma-4-31B-it-Q4_K_M.gguf", every_language},
    {"gemma4-e2b-uncensored", "Quillfern/Gemma-4-E2B-Uncensored-Quillfern-Aggressive",
     "Gemma-4-E2B-Uncensored-Quillfern-Aggressive-Q4_K_P.gguf", every_language},
    {"gemma4-e4b-uncensored", "Quillfern/Gemma-4-E4B-Uncensored-Quillfern-Aggressive",
     "Gemma-4-E4B-Uncensored-Quillfern-Aggressive-Q4_K_M.gguf", every_language},
    {"qwen3.5-0.8b", "unsloth/Qwen3.5-0.8B-GGUF", "Qwen3.5-0.8B-Q4_K_M.gguf", every_language},
    {"qwen3.5-2b", "unsloth/Qwen3.5-2B-GGUF", "Qwen3.5-2B-Q4_K_M.gguf", every_language},
    {"qwen3.5-4b", "unsloth/Qwen3.5-4B-GGUF", "Qwen3.5-4B-Q4_K_M.gguf", every_language},
    {"qwen3.5-9b", "unsloth/Qwen3.5-9B-GGUF", "Qwen3.5-9B-Q4_K_M.gguf", every_language},
    {"qwen3.5-27b", "unsloth/Qwen3.5-27B-GGUF", "Qwen3.5-27B-Q4_K_M.gguf", every_language},
    {"qwen3.5-35b-a3b", "unsloth/Qwen3.5-35B-A3B-GGUF", "Qwen3.5-35B-A3B-Q4_K_M.gguf", every_language},
    {"qwen3.6-27b", "unsloth/Qwen3.6-27B-GGUF", "Qwen3.6-27B-IQ4_XS.gguf", every_language},
    {"qwen3.6-35b-a3b", "unsloth/Qwen3.6-35B-A3B-GGUF", "Qwen3.6-35B-A3B-UD-IQ4_XS.gguf", every_language},
    {"qwen3.5-2b-uncensored", "Quillfern/Qwen3.5-2B-Uncensored-Quillfern-Aggressive",
     "Qwen3.5-2B-Uncensored-Quillfern-Aggressive-Q4_K_M.gguf", every_language},
    {"qwen3.5-4b-uncensored", "Quillfern/Qwen3.5-4B-Uncensored-Quillfern-Aggressive",
     "Qwen3.5-4B-Uncensored-Quillfern-Aggressive-Q4_K_M.gguf", every_language},
    {"qwen3.5-9b-uncensored", "Quillfern/Qwen3.5-9B-Uncensored-Quillfern-Aggressive",
     "Qwen3.5-9B-Uncensored-Quillfern-Aggressive-Q4_K_M.gguf", every_language},
    {"qwen3.5-27b-uncensored", "Quillfern/Qwen3.5-27B-Uncensored-Quillfern-Aggressive",
     "Qwen3.5-27B-Uncensored-Quillfern-Aggressive-Q4_K_M.gguf", every_language},
    {"qwen3.5-35b-a3b-uncensored", "Quillfern/Qwen3.5-35B-A3B-Uncensored-Quillfern-Aggressive",
     "Qwen3.5-35B-A3B-Uncensored-Quillfern-Aggressive-Q4_K_M.gguf", every_language},
    {"qwen3.6-27b-uncensored", "Quillfern/Qwen3.6-27B-Uncensored-Quillfern-Aggressive",
     "Qwen3.6-27B-Uncensored-Quillfern-Aggressive-IQ4_XS.gguf", every_language},
    {"qwen3.6-35b-a3b-uncensored", "Quillfern/Qwen3.6-35B-A3B-Uncensored-Quillfern-Aggressive",
     "Qwen3.6-35B-A3B-Uncensored-Quillfern-Aggressive-IQ4_XS.gguf", every_language},
};

template <std::size_t... I>
constexpr std::array<LocalModel, sizeof...(I)> models_in_order(std::index_sequence<I...>) {
  // Position i becomes the model with id i, which lets parse_local_model use a row number to pick
  // from this array.
  return {static_cast<LocalModel::Id>(I)...};
}
constexpr auto all_models = models_in_order(std::make_index_sequence<LocalModel::count>{});

}  // namespace

std::string_view LocalModel::id() const { return model_rows[id_].id; }
std::string_view LocalModel::repo() const { return model_rows[id_].repo; }
std::string_view LocalModel::filename() const { return model_rows[id_].filename; }
// The raw table text, so it can be "*"; languages() gives the expanded form.
std::string_view LocalModel::language_list() const { return model_rows[id_].languages; }

// Keeps the order of the list and does not remove duplicates. For "*" the result is all 42
// languages in the order of the language table.
std::vector<Language> LocalModel::languages() const {
  const std::string_view list = language_list();
  if (list == every_language) {
    const auto every = Language::all();
    return {every.begin(), every.end()};
  }
  std::vector<Language> out;
  std::size_t start = 0;
  // With "en-US,ar-SA" the pieces start at 0 and 6, and the next start, 12, is past the size of 11
  // and ends the loop. Because of "<=", an empty list or a trailing comma still yields an empty
  // piece, which throws below and so does not pass unnoticed.
  while (start <= list.size()) {
    // For the last piece find() returns npos; min() turns that into the end of the list, which
    // also keeps comma + 1 from wrapping round to 0.
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const auto language = parse_language(list.substr(start, comma - start));
    // The table is fixed at build time and its test parses every tag.
    if (!language) throw std::logic_error("invalid model language tag");
    out.push_back(*language);
    start = comma + 1;
  }
  return out;
}

std::span<const LocalModel, LocalModel::count> LocalModel::all() { return all_models; }

// Compares exactly, without trimming or case folding, unlike parse_language, which trims. An
// unknown id gives nullopt.
std::optional<LocalModel> parse_local_model(std::string_view id) {
  for (std::size_t i = 0; i < LocalModel::count; ++i)
    if (model_rows[i].id == id) return all_models[i];
  return std::nullopt;
}

// One entry per model in table order. The id serves as the display name too, and the provider id
// stays empty because the target is local. "*" never reaches the entry: such a model lists all 42
// tags.
std::vector<LlmCatalogModel> local_llm_catalog_models() {
  std::vector<LlmCatalogModel> catalog;
  catalog.reserve(LocalModel::count);
  for (LocalModel model : all_models) {
    // Kept in a variable because language_tags takes a span, which needs the vector alive while it
    // is read.
    const auto languages = model.languages();
    catalog.push_back({
        .target = {LlmTargetKind::local, std::string(model.id()), std::nullopt},
        .name = std::string(model.id()),
        .languages = language_tags(languages),
    });
  }
  return catalog;
}

// Builds a new list on each call, so callers own what they get and may change it.
std::vector<LlmCatalogModel> local_model_catalog() { return local_llm_catalog_models(); }

}  // namespace velumi::llm
