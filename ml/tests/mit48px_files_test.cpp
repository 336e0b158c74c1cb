// The 48-pixel recogniser's files: the configuration record, the dictionary's
// numbering, the model packages, and what `Mit48pxOcr::load` reports for each
// broken file, in the order it reads them; the weight type per device.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ml/common/list_ops.h"
#include "ml/common/testing/synthetic_weights.h"
#include "ml/mit48px_ocr/config.h"
#include "ml/mit48px_ocr/mit48px_ocr.h"
#include "ml/tests/config_expect.h"
#include "ml/tests/support/mit48px_fixture.h"
#include "runtime/zluda/zluda_active.h"

namespace velumi::ml::mit48px_ocr {
namespace {

using ml::testing::expect_refused;
using ml::testing::parse_ok;
using testing::shared_recogniser;

// Checks how the recogniser's configuration, dictionary, package list and weights are read, and
// what a broken file is reported as. The object-form texts start from this member table:
// `config_text` joins it into JSON with a member dropped or replaced, and the tests either parse
// the result directly or save it through `ScratchFiles` for `Mit48pxOcr::load`. The load rows set
// a broken file beside usable ones, so the error tells which file was reached. Values here are raw
// JSON, which is why strings carry their own quotes.
const std::pair<std::string_view, std::string_view> kMembers[] = {
    {"text_height", "48"},        {"max_width", "8000"},          {"embd_dim", "320"},
    {"num_heads", "4"},           {"encoder_layers", "4"},        {"decoder_layers", "5"},
    {"beam_size_default", "5"},   {"max_seq_length_default", "255"}, {"pad_token_id", "0"},
    {"bos_token_id", "1"},        {"eos_token_id", "2"},          {"space_token", R"("<SP>")"},
    {"dictionary_file", R"("alphabet-all-v7.txt")"}};

// The configuration without the member `omit`, with `value` for `key`.
std::string config_text(std::string_view omit = {}, std::string_view key = {}, std::string_view value = {}) {
  std::string text = "{";
  for (const auto& [member, original] : kMembers) {
    if (member == omit) continue;
    // Until a member has been written the text is just the brace, so the comma depends on the text
    // and not on the position in the table: with `text_height`, the first member, omitted,
    // `max_width` still follows the brace directly.
    if (text.size() > 1) text += ",";
    // The replacement goes in as raw JSON, so a row can put the wrong type behind a key: `3` for
    // `space_token` gives `"space_token":3`. An empty `key` matches no member and changes nothing.
    text += fmt::format(R"("{}":{})", member, member == key ? value : original);
  }
  return text + "}";
}

// Has to stay below `kMembers` and `config_text`, which its initialiser uses before the tests run.
const std::string kConfig = config_text();

class ScratchFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries that run at the same time apart. Tests of one process
    // share the name, which works because `TearDown` removes the directory before the next
    // `SetUp`.
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("velumi-mit48px-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& name, std::string_view content) {
    auto path = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so the returned path can be opened at once. Binary mode keeps line ends and bytes such
    // as `\xff` as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path dir_;
};

TEST(Mit48pxConfig, ReadsObjectAndArrayForms) {
  const Mit48pxConfig expected{48, 8000, 320, 4, 4, 5, 5, 255, 0, 1, 2, "<SP>", "alphabet-all-v7.txt"};
  EXPECT_EQ(parse_ok<Mit48pxConfig>(kConfig), expected);
  EXPECT_EQ(parse_ok<Mit48pxConfig>(R"([48,8000,320,4,4,5,5,255,0,1,2,"<SP>","alphabet-all-v7.txt"])"), expected);
  std::string extra = kConfig;
  // Index 1 is just behind the opening brace and the inserted text ends in a comma, so the object
  // stays well formed. Unknown members, nested ones included, must not disturb the known ones.
  extra.insert(1, R"("model_type":"ocr48px","nested":{"a":[1,2]},)");
  EXPECT_EQ(parse_ok<Mit48pxConfig>(extra), expected);
  EXPECT_EQ(parse_ok<Mit48pxConfig>(kConfig + "\n\n\r\n\t "), expected);

  // The array row carries 12 of the 13 values, and 4294967296 is 2^32, one more than an unsigned
  // 32-bit number can hold. The trailing comma comes from cutting off the closing brace and
  // appending `,}`.
  expect_refused<Mit48pxConfig>({
      {config_text("space_token"), "missing field `space_token`"},
      {config_text("text_height"), "missing field `text_height`"},
      {config_text("dictionary_file"), "missing field `dictionary_file`"},
      {R"([48,8000,320,4,4,5,5,255,0,1,2,"<SP>"])", "invalid length 12"},
      {kConfig.substr(0, kConfig.size() - 1) + ",}", "trailing comma"},
      {kConfig + "x", "trailing characters"},
      {config_text({}, "max_width", "-1"), "max_width"},
      {config_text({}, "space_token", "3"), "space_token"},
      {config_text({}, "text_height", "4294967296"), "text_height"},
  });
}

TEST(Mit48pxConfig, PackagesOfTheRepository) {
  const auto packages = model_packages();
  ASSERT_EQ(packages.size(), 3u);
  const std::string_view ids[] = {"model:mit48px-ocr:config", "model:mit48px-ocr:dictionary",
                                  "model:mit48px-ocr:weights"};
  const std::string_view files[] = {"config.json", "alphabet-all-v7.txt", "model.safetensors"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(packages[i].id, ids[i]);
    EXPECT_EQ(packages[i].order, 210 + i);
    EXPECT_EQ(packages[i].repository, "brightfen/mit48px-ocr");
    EXPECT_EQ(packages[i].file_name, files[i]);
    EXPECT_TRUE(packages[i].enabled);
    EXPECT_TRUE(packages[i].model_package);
    EXPECT_FALSE(packages[i].prepare_at_startup);
  }
  // Installed once the file is in the data root's model cache.
  auto empty = ml::testing::TempHfCache::create();
  ASSERT_TRUE(empty);
  const auto& shared = shared_recogniser();
  for (const HfModelPackage& package : packages) {
    // `is_installed` takes the data root, which lies two directories above the cache directory.
    EXPECT_FALSE(is_installed(package, empty->cache_dir().parent_path().parent_path())) << package.id;
    EXPECT_TRUE(is_installed(package, shared.cache->cache_dir().parent_path().parent_path())) << package.id;
  }
}

TEST(Mit48pxDictionary, NumberingFollowsTheLines) {
  struct Row {
    std::string text;
    std::vector<std::string> symbols;
  };
  const Row rows[] = {
      {"<S>\r\n</S>\r\n a\r\n", {"<S>", "</S>", " a"}},
      {"<S>\n</S>\n a\n", {"<S>", "</S>", " a"}},
      {"<S>\n</S>\n a", {"<S>", "</S>", " a"}},
      {"x\n\ny\n", {"x", "", "y"}},  // the empty line keeps y at id 2
      {"x\r\n\r\ny", {"x", "", "y"}},
  };
  // A symbol's index is its token id, so a lost or extra line would shift the ids behind it. The
  // lists also show that the space before `a` survives and that a final line end adds no empty
  // symbol.
  for (const Row& row : rows) EXPECT_EQ(collect_dictionary_lines(row.text), row.symbols) << row.text;
}

TEST_F(ScratchFiles, LoadReportsEachBrokenFileInReadingOrder) {
  const auto& shared = shared_recogniser();
  const auto config = write("config.json", kConfig);
  // Two symbols would not fit the 12 rows of the synthetic weights. The rows using this dictionary
  // expect a configuration error, so they also show that the configuration is judged first.
  const auto dictionary = write("alphabet.txt", "<PAD>\n<S>\n");
  // Never written, so it can serve as the absent configuration, dictionary or weights.
  const auto missing = dir_ / "absent.safetensors";
  struct Row {
    std::string what;
    Mit48pxModelFiles files;
    std::vector<std::string> chain;  // outermost first; the innermost is the system's
  };
  const Row rows[] = {
      {"missing config", {missing, dictionary, shared.files.weights},
       {"failed to parse mit48px config", "failed to read " + missing.string()}},
      {"config without space token",
       {write("no_space.json", config_text("space_token")), dictionary, shared.files.weights},
       {"failed to parse mit48px config", "failed to parse " + (dir_ / "no_space.json").string()}},
      {"config with a trailing comma",
       {write("comma.json", kConfig.substr(0, kConfig.size() - 1) + ",}"), dictionary, shared.files.weights},
       {"failed to parse mit48px config", "failed to parse " + (dir_ / "comma.json").string()}},
      {"max width 0",
       {write("narrow.json", config_text({}, "max_width", "0")), dictionary,
        shared.files.weights},
       {"failed to parse mit48px config", "`max_width` must be at least 1, got 0"}},
      {"dictionary not UTF-8", {config, write("bad.txt", "a\n\xff\n"), shared.files.weights},
       {"failed to read " + (dir_ / "bad.txt").string(), "stream did not contain valid UTF-8"}},
      {"missing dictionary", {config, missing, shared.files.weights}, {"failed to read " + missing.string()}},
      {"missing weights after config and dictionary were read", {shared.files.config, shared.files.dictionary, missing},
       {"failed to read " + missing.string()}},
      {"weights not safetensors", {shared.files.config, shared.files.dictionary, write("w.safetensors", "abc")}, {}},
      // One symbol more than the weights' rows: the load stops at "embd".
      {"dictionary larger than the weights",
       {shared.files.config, write("large.txt", testing::dictionary_text(testing::synthetic_dictionary(13))),
        shared.files.weights},
       {"shape mismatch for tensor `embd.weight`: expected [13, 320], got [12, 320]"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto loaded = Mit48pxOcr::load(row.files, /*cpu=*/true);
    ASSERT_FALSE(loaded);
    const auto& chain = loaded.error().chain();
    // Guards the indexing below and lets deeper entries follow the expected ones. An empty
    // expected chain, as for the `abc` weights, asks for a refusal and nothing more.
    ASSERT_GE(chain.size(), row.chain.size()) << loaded.error().to_string();
    for (std::size_t i = 0; i < row.chain.size(); ++i) EXPECT_EQ(chain[i], row.chain[i]) << loaded.error().to_string();
  }
}

TEST(Mit48pxOcrLoad, WeightTypeFollowsTheDevice) {
  const auto& shared = shared_recogniser();
  ASSERT_TRUE(shared.ocr);
  EXPECT_EQ(shared.ocr->dtype(), DType::f32);
  EXPECT_EQ(shared.ocr->dictionary().size(), 12u);
  EXPECT_EQ(shared.ocr->config(), testing::synthetic_config(shared.settings));
  struct Row {
    bool zluda;
    DType dtype;
  };
  for (const Row& row : {Row{false, DType::bf16}, Row{true, DType::f32}}) {
    // Has to exist before `load_on`, since the weight type is settled during the load; as a loop
    // local it ends with its row.
    runtime::zluda::ActiveFlagOverride zluda(row.zluda);
    auto loaded = Mit48pxOcr::load_on(shared.files, ComputeDevice::simulated_cuda());
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(loaded->dtype(), row.dtype);
    EXPECT_TRUE(loaded->device().is_cuda());
  }
}

}  // namespace
}  // namespace velumi::ml::mit48px_ocr
