// The 42 target languages and the 29 local models.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "llm/catalog/language.h"
#include "llm/catalog/local_model.h"

namespace velumi::llm {
namespace {

// Fixes which spellings are accepted: the English name, the full tag and some short forms such as
// "zh", "zh-Hans" or "tl". Surrounding white space is dropped, including the Unicode characters
// U+3000 and U+2029, but case and punctuation must match exactly. A plausible relative such as
// "en-GB", "zh-HK" or plain "Chinese" gives no language instead of the nearest one.
TEST(Language, ParsesEveryFormOfItsRowAndNothingElse) {
  const struct {
    std::string text;
    std::optional<Language> language;
  } rows[] = {
      {" English ", Language::english},
      {"English\n", Language::english},
      {"\u3000en\u2029", Language::english},
      {"english", std::nullopt},
      {"EN", std::nullopt},
      {"en_US", std::nullopt},
      {"en-us", std::nullopt},
      {"en-GB", std::nullopt},
      {"Chinese", std::nullopt},
      {"zh-HK", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"xx", std::nullopt},
      {"e", std::nullopt},
      {"Brazilian Portuguese ", Language::brazilian_portuguese},
      {"Brazilian Portuguese!", std::nullopt},
      {"pt", Language::portuguese},
      {"pt-BR", Language::brazilian_portuguese},
      {"zh", Language::simplified_chinese},
      {"zh-CN", Language::simplified_chinese},
      {"zh-Hans", Language::simplified_chinese},
      {"Simplified Chinese", Language::simplified_chinese},
      {"zh-TW", Language::traditional_chinese},
      {"zh-Hant", Language::traditional_chinese},
      {"Traditional Chinese", Language::traditional_chinese},
      {"tl", Language::filipino},
      {"fil", Language::filipino},
      {"fil-PH", Language::filipino},
      {"Filipino", Language::filipino},
      {"yue", Language::cantonese},
      {"yue-HK", Language::cantonese},
      {"Cantonese", Language::cantonese},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_language(row.text), row.language) << '"' << row.text << '"';
}

// Goes through the table by index, so a language's position, its tag and its English name must
// lead back to the same entry.
TEST(Language, TableRoundTripsThroughItsTextForms) {
  std::set<std::string_view> tags;
  ASSERT_EQ(Language::all().size(), 42u);
  for (std::size_t i = 0; i < Language::count; ++i) {
    const Language language = Language::all()[i];
    EXPECT_EQ(language.index(), i);
    EXPECT_EQ(parse_language(language.tag()), language);
    EXPECT_EQ(parse_language(language.english_name()), language);
    // The set drops duplicates, so its final size of 42 proves that no two languages share a tag.
    tags.insert(language.tag());
    // Filipino and Cantonese have three-letter language codes, "fil-PH" and "yue-HK", hence six
    // characters where the others have five, as in "hu-HU".
    const bool long_tag = language == Language::filipino || language == Language::cantonese;
    EXPECT_EQ(language.tag().size(), long_tag ? 6u : 5u) << language.tag();
  }
  EXPECT_EQ(tags.size(), 42u);
  EXPECT_EQ(Language(Language::hungarian).tag(), "hu-HU");
}

// Width, fill and alignment apply to the name as to a string. "Cantonese" has 9 characters, so
// width 12 adds 3 spaces in front and width 11 adds 2 stars behind. Centring "Thai" in 11 leaves 7
// spaces, 3 before and 4 after, the odd one going to the right.
TEST(Language, FormatsAsItsEnglishName) {
  const Language cantonese = Language::cantonese;
  EXPECT_EQ(fmt::format("{}", cantonese), "Cantonese");
  EXPECT_EQ(fmt::format("{:>12}", cantonese), "   Cantonese");
  EXPECT_EQ(fmt::format("{:*<11}|", cantonese), "Cantonese**|");
  EXPECT_EQ(fmt::format("{:^11}", Language(Language::thai)), "   Thai    ");
}

// Tags keep the order of the input: Cantonese stays ahead of English here.
TEST(Language, TagsOfAList) {
  EXPECT_TRUE(language_tags({}).empty());
  const Language two[] = {Language::cantonese, Language::english};
  EXPECT_EQ(language_tags(two), (std::vector<std::string>{"yue-HK", "en-US"}));
}

// The catalogue and the model table must agree position by position, so inserting or moving a
// model means changing both the same way. The first and last names pin the ends.
TEST(LocalModel, CatalogueListsEveryModelInOrder) {
  const auto catalog = local_model_catalog();
  // Asserted rather than expected, because `front()` and `back()` would be undefined on an empty
  // catalogue.
  ASSERT_EQ(catalog.size(), 29u);
  EXPECT_EQ(catalog.front().name, "vntl-llama3-8b-v2");
  EXPECT_EQ(catalog.back().name, "qwen3.6-35b-a3b-uncensored");
  std::set<std::string> ids;
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    const LlmCatalogModel& entry = catalog[i];
    EXPECT_EQ(entry.target.kind, LlmTargetKind::local);
    EXPECT_EQ(entry.target.model_id, entry.name);
    // A local model is identified by its model id alone, with no provider.
    EXPECT_FALSE(entry.target.provider_id.has_value());
    EXPECT_EQ(parse_local_model(entry.name), LocalModel::all()[i]);
    EXPECT_EQ(LocalModel::all()[i].index(), i);
    ids.insert(entry.name);
  }
  EXPECT_EQ(ids.size(), 29u);
  EXPECT_EQ(catalog, local_llm_catalog_models());
}

// A model's languages come in that model's own order, not sorted: one list begins with "en-US",
// "ar-SA", "zh-CN", others with "zh-CN".
TEST(LocalModel, LanguagesFollowTheModelsList) {
  const auto languages_of = [](LocalModel model) { return language_tags(model.languages()); };
  EXPECT_EQ(languages_of(LocalModel::gemma4_e2b_it).size(), 42u);
  EXPECT_EQ(languages_of(LocalModel::gemma4_e2b_it).front(), "zh-CN");
  EXPECT_EQ(languages_of(LocalModel::sakura_galtransl_7b_v3_7), (std::vector<std::string>{"zh-CN"}));
  EXPECT_EQ(languages_of(LocalModel::lfm2_5_1_2b_instruct),
            (std::vector<std::string>{"en-US", "ar-SA", "zh-CN", "fr-FR", "de-DE", "ja-JP", "ko-KR", "pt-PT", "es-ES"}));
  const auto hunyuan = languages_of(LocalModel::hunyuan_mt_7b);
  ASSERT_EQ(hunyuan.size(), 39u);
  EXPECT_EQ(hunyuan[0], "zh-CN");
  EXPECT_EQ(hunyuan[1], "en-US");
  // Every model's tags parse (a bad one would throw).
  for (LocalModel model : LocalModel::all()) EXPECT_FALSE(model.languages().empty()) << model.id();
  // The catalogue entry must carry the same tags in the same order as the model itself; index 1 is
  // this model's fixed place.
  EXPECT_EQ(local_model_catalog()[1].languages, languages_of(LocalModel::lfm2_5_1_2b_instruct));
}

// Model ids are stricter than language names: nothing is trimmed, case counts, and a shortened id
// such as "qwen3.5" matches nothing.
TEST(LocalModel, IdsParseExactly) {
  EXPECT_EQ(parse_local_model("qwen3.5-2b"), LocalModel::qwen3_5_2b);
  for (const char* id : {" qwen3.5-2b", "qwen3.5-2b ", "Qwen3.5-2B", "qwen3.5", ""})
    EXPECT_FALSE(parse_local_model(id).has_value()) << id;
}

TEST(LocalModel, RepositoriesAndFiles) {
  const LocalModel vntl = LocalModel::vntl_llama3_8b_v2;
  EXPECT_EQ(vntl.repo(), "pale-wren/vntl-llama3-8b-v2-gguf");
  EXPECT_EQ(vntl.filename(), "vntl-llama3-8b-v2-hf-q5_k_m.gguf");
  EXPECT_EQ(fmt::format("{}", vntl), "vntl-llama3-8b-v2");
  // The count proves that the check inside the loop ran. Without it, the test would also pass if
  // no file name contained "Q4_K_P".
  int q4_k_p = 0;
  for (LocalModel model : LocalModel::all()) {
    EXPECT_TRUE(model.filename().ends_with(".gguf")) << model.id();
    EXPECT_NE(model.repo().find('/'), std::string_view::npos) << model.id();
    if (model.filename().find("Q4_K_P") != std::string_view::npos) {
      ++q4_k_p;
      EXPECT_EQ(model, LocalModel::gemma4_e2b_uncensored);
    }
  }
  EXPECT_EQ(q4_k_p, 1);
}

}  // namespace
}  // namespace velumi::llm
