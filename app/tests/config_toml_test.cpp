// Reading and writing "config.toml": the exact failure texts, the lenient
// reading rules, and written files that an independent reader (Python's
// tomllib) reads back as the same record.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app/config/app_config.h"
#include "app/tests/config_test_support.h"
#include "base/json/writer.h"
#include "runtime/data_root.h"

namespace velumi::app::config {
namespace {

// The message form: position line, gutter, source line, carets, message.
std::string rendered(std::size_t line, std::size_t column, std::string_view source_line, std::size_t carets,
                     std::string_view message) {
  std::string number = std::to_string(line);
  std::string gutter(number.size() + 1, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}\n", line, column, gutter, number,
                     source_line, gutter, std::string(column, ' '), std::string(carets, '^'), message);
}

// Each text must be refused, and the whole message must match, position and caret count included.
// The loop builds its expected texts with rendered(), so the two literal messages at the top guard
// against a mistake in that helper.
TEST(ConfigToml, RefusesWithTheExactMessageAndPosition) {
  // Two rows written out in full, so the form itself is pinned down here too.
  auto error = AppConfig::parse_toml("[http]\nread_timeout = -1\n");
  // Fatal, because the error may be read only when parsing failed.
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().to_string(),
            "TOML parse error at line 2, column 16\n"
            "  |\n"
            "2 | read_timeout = -1\n"
            "  |                ^^\n"
            "invalid value: integer `-1`, expected u64\n");
  // A single-bracket header makes a table where a list is needed. The mark then covers the header
  // itself, 11 characters from column 1, since there is no single value to point at.
  error = AppConfig::parse_toml("[providers]\nid = \"openai\"\n");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().to_string(),
            "TOML parse error at line 1, column 1\n"
            "  |\n"
            "1 | [providers]\n"
            "  | ^^^^^^^^^^^\n"
            "invalid type: map, expected a sequence\n");

  // Line and column count from 1, and carets is the length of the marked text: "max_retries = "
  // takes 14 characters, so its value starts at column 15.
  struct Row {
    const char* text;
    std::size_t line, column, carets;
    const char* message;
  };
  const Row rows[] = {
      {"[http]\nmax_retries = 4294967296\n", 2, 15, 10, "invalid value: integer `4294967296`, expected u32"},
      {"[http]\nmax_retries = -1\n", 2, 15, 2, "invalid value: integer `-1`, expected u32"},
      {"[http]\nread_timeout = 30.0\n", 2, 16, 4, "invalid type: floating point `30.0`, expected u64"},
      {"[http]\nread_timeout = \"30\"\n", 2, 16, 4, "invalid type: string \"30\", expected u64"},
      {"[http]\nconnect_timeout = 99999999999999999999999\n", 2, 19, 23,
       "invalid type: integer `99999999999999999999999` as i128, expected u64"},
      {"[http]\nconnect_timeout = -99999999999999999999999\n", 2, 19, 24,
       "invalid type: integer `-99999999999999999999999` as i128, expected u64"},
      {"[http]\nconnect_timeout = 340282366920938463463374607431768211455\n", 2, 19, 39,
       "invalid type: integer `340282366920938463463374607431768211455` as u128, expected u64"},
      {"[extra]\nbig = 1e400\n", 2, 7, 5, "floating-point number overflowed"},
      {"[extra]\nbig = 999999999999999999999999999999999999999999\n", 2, 7, 42, "integer number overflowed"},
      {"[http]\nread_timeout = 1\nread_timeout = 2\n", 3, 1, 12, "duplicate key"},
      {"[http]\n[http]\n", 2, 1, 6, "table `http` defined twice"},
      {"[data]\n", 1, 1, 6, "missing field `path`"},
      {"data = {}\n", 1, 8, 2, "missing field `path`"},
      {"[[providers]]\nbase_url = \"u\"\n", 1, 1, 13, "missing field `id`"},
      {"providers = [{ id = \"a\" }, { base_url = \"u\" }]\n", 1, 28, 18, "missing field `id`"},
      {"[http]\nread_timeout = \"a\"\nconnect_timeout = \"b\"\n", 3, 19, 3, "invalid type: string \"b\", expected u64"},
      {"http = 5\n", 1, 8, 1, "invalid type: integer `5`, expected struct HttpConfig"},
      {"data = \"x\"\n", 1, 8, 3, "invalid type: string \"x\", expected struct DataConfig"},
      {"pipeline = true\n", 1, 12, 4, "invalid type: boolean `true`, expected struct PipelineConfig"},
      {"providers = [5]\n", 1, 14, 1, "invalid type: integer `5`, expected struct ProviderConfig"},
      {"providers = 1979-05-27\n", 1, 13, 10, "invalid type: map, expected a sequence"},
      {"[pipeline]\nocr = 5\n", 2, 7, 1, "invalid type: integer `5`, expected a string"},
      {"[data]\npath = 1979-05-27\n", 2, 8, 10, "invalid type: map, expected a UTF-8 path string"},
      {"[[providers]]\nid = \"a\"\nbase_url = true\n", 3, 12, 4, "invalid type: boolean `true`, expected a string"},
      {"[[providers]]\nid = [\"a\"]\n", 2, 6, 5, "invalid type: sequence, expected a string"},
      // Positional forms.
      {"data = []\n", 1, 8, 2, "invalid length 0, expected struct DataConfig with 1 element"},
      {"providers = [[]]\n", 1, 14, 2, "invalid length 0, expected struct ProviderConfig with 3 elements"},
      {"providers = [[\"openai\"]]\n", 1, 14, 10, "invalid length 1, expected struct ProviderConfig with 3 elements"},
      {"http = [10, -5]\n", 1, 13, 2, "invalid value: integer `-5`, expected u64"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto result = AppConfig::parse_toml(row.text);
    ASSERT_FALSE(result);
    std::string_view text = row.text;
    std::size_t start = 0;
    for (std::size_t l = 1; l < row.line; ++l) start = text.find('\n', start) + 1;
    // The second argument is a length, hence the subtraction; the line is cut before its newline,
    // as rendered() adds its own.
    std::string_view source_line = text.substr(start, text.find('\n', start) - start);
    EXPECT_EQ(result.error().to_string(), rendered(row.line, row.column, source_line, row.carets, row.message));
  }
}

// Each text must be accepted. Absent fields take their defaults, unknown keys and tables are
// skipped, and names are matched exactly, so "connectTimeout" and [HTTP] change nothing. Values
// are kept as written.
TEST(ConfigToml, ReadsLenientlyAndFillsDefaults) {
  const std::string root = runtime::resolve_data_root().string();
  struct Row {
    const char* text;
    std::function<void(const AppConfig&)> check;
  };
  // The large numbers are the highest that u64 and u32 hold, one below the point of refusal for
  // max_retries. An array may stand for a table and fills the fields in order: [10] sets only the
  // connect timeout and gives {10, 300, 3}, while a surplus element, as in ["/d", 5], is ignored.
  const Row rows[] = {
      {"", [&](const AppConfig& c) { EXPECT_EQ(c, AppConfig::defaults()); }},
      {"[data]\npath = \"rel/dir \"\n",
       [&](const AppConfig& c) {
         // The trailing space belongs to the path and must survive, and giving one table leaves
         // the others at their defaults.
         EXPECT_EQ(c.data.path, "rel/dir ");
         EXPECT_EQ(c.http, HttpConfig{});
         EXPECT_EQ(c.pipeline, default_pipeline_config());
       }},
      {"[http]\nread_timeout = 60\n", [](const AppConfig& c) { EXPECT_EQ(c.http, (HttpConfig{20, 60, 3})); }},
      // Saved by an editor that writes a byte-order mark.
      {"\xEF\xBB\xBF[http]\nread_timeout = 60\n", [](const AppConfig& c) { EXPECT_EQ(c.http, (HttpConfig{20, 60, 3})); }},
      {"[http]\nconnect_timeout = 18446744073709551615\nmax_retries = 4294967295\n",
       [](const AppConfig& c) { EXPECT_EQ(c.http, (HttpConfig{18446744073709551615u, 300, 4294967295u})); }},
      {"[http]\nconnectTimeout = 5\n", [](const AppConfig& c) { EXPECT_EQ(c.http.connect_timeout, 20u); }},
      {"[HTTP]\nread_timeout = 5\n", [](const AppConfig& c) { EXPECT_EQ(c.http, HttpConfig{}); }},
      {"[unknown.deep]\nx = [1, {y = \"z\"}]\nwhen = 1979-05-27\n",
       [](const AppConfig& c) { EXPECT_EQ(c.http, HttpConfig{}); }},
      {"http = [10]\n", [](const AppConfig& c) { EXPECT_EQ(c.http, (HttpConfig{10, 300, 3})); }},
      {"data = [\"/d\", 5]\n", [](const AppConfig& c) { EXPECT_EQ(c.data.path, "/d"); }},
      {"pipeline = [\"anime-text\"]\n",
       [](const AppConfig& c) {
         // The single element goes to the first field, the detector; the stages after it, down to
         // the renderer, keep their defaults.
         EXPECT_EQ(c.pipeline.detector, "anime-text");
         EXPECT_EQ(c.pipeline.renderer, "velumi-renderer");
       }},
      {"providers = [[\"openai\", \"\"]]\n",
       [](const AppConfig& c) {
         ASSERT_EQ(c.providers.size(), 1u);
         EXPECT_EQ(c.providers[0].base_url, "");
         // Two elements are enough for a provider, and the missing third one leaves the key
         // absent. The refusal test shows that one element is too few.
         EXPECT_FALSE(c.providers[0].api_key);
       }},
      {"[[providers]]\nid = \"x\"\n[[providers]]\nid = \"x\"\nbase_url = \"\"\napi_key = \"[REDACTED]\"\n",
       [](const AppConfig& c) {
         // Repeated ids are not merged or refused; both entries stay, in file order. The first has
         // no URL, while the second has an empty one, and the two must remain distinct.
         ASSERT_EQ(c.providers.size(), 2u);
         EXPECT_FALSE(c.providers[0].base_url);
         EXPECT_FALSE(c.providers[0].api_key);
         EXPECT_EQ(c.providers[1].base_url, "");
         // The placeholder is kept in the record after parsing, so that a later step can tell "a
         // key is stored elsewhere" from "no key". Only usable_api_key() filters it out.
         EXPECT_TRUE(*c.providers[1].api_key == std::string_view("[REDACTED]"));
         EXPECT_FALSE(c.providers[1].usable_api_key()) << "the placeholder is never a key";
       }},
      {"[pipeline]\ndetector = \" anime-text \"\nocr = \"nobody\"\n",
       [](const AppConfig& c) {
         EXPECT_EQ(c.pipeline.detector, " anime-text ") << "kept as written; validation trims";
         // Parsing accepts a stage name that no engine has. Falling back to a default is left to a
         // later step, as apply_patch() does it.
         EXPECT_EQ(c.pipeline.ocr, "nobody");
       }},
      {"data.path = \"/dotted\"\nhttp = { max_retries = 0 }\n",
       [](const AppConfig& c) {
         // Dotted keys and inline tables are other spellings of [data] and [http] and must reach
         // the same fields.
         EXPECT_EQ(c.data.path, "/dotted");
         EXPECT_EQ(c.http.max_retries, 0u);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto config = AppConfig::parse_toml(row.text);
    ASSERT_TRUE(config) << config.error().to_string();
    row.check(*config);
  }
}

// Failure messages quote the source line, which may hold a key. Each text fails on a line with an
// api_key value, and the message must show the mask instead.
TEST(ConfigToml, MasksTheKeyInFailureLines) {
  // The cases differ in where parsing stops: at another field on the same line, at an unclosed
  // string, at text after the value, after a quoted key name with a single-quoted value, at a bare
  // word, and at a number. The last is valid TOML of the wrong type, so the value must be kept out
  // of the message text as well as the quoted line.
  const char* texts[] = {
      "providers = [{ api_key = \"sk-test-7f3a9c\", base_url = 5, id = \"x\" }]\n",
      "[[providers]]\nid = \"x\"\napi_key = \"sk-test-7f3a9c\n",
      "[[providers]]\nid = \"x\"\napi_key = \"sk-test-7f3a9c\" junk\n",
      "[[providers]]\nid = \"x\"\n\"api_key\" = 'sk-test-7f3a9c' = 1\n",
      "[[providers]]\nid = \"x\"\napi_key = 7f3a9c\n",
      "[[providers]]\nid = \"x\"\napi_key = 7e3\n",
  };
  for (const char* text : texts) {
    auto result = AppConfig::parse_toml(text);
    ASSERT_FALSE(result);
    // The search uses the tail of the test key, because the bare-word case has no "sk-test-" in
    // front; the tail finds both spellings.
    EXPECT_EQ(result.error().to_string().find("7f3a9c"), std::string::npos) << result.error().to_string();
    EXPECT_EQ(result.error().to_string().find("7e3"), std::string::npos) << result.error().to_string();
    // Asks for the mask itself, so a message that merely dropped the source line would not pass.
    EXPECT_NE(result.error().to_string().find("***"), std::string::npos) << result.error().to_string();
  }
}

// --- written forms -----------------------------------------------------------

AppConfig sample_config() {
  // The path holds a blank and both kinds of quote to exercise escaping. The values 7, 8 and 9
  // differ so that swapped fields would show. The providers cover a key without a URL, an empty
  // URL with an empty key, and a URL without a key.
  AppConfig config = AppConfig::defaults();
  config.data.path = "/srv/velumi data/it's \"here\"";
  config.http = {7, 8, 9};
  config.pipeline.detector = "anime-text";
  config.providers.push_back({"openai", std::nullopt, runtime::SecretText{std::string_view("sk-test-7f3a9c")}});
  config.providers.push_back({"deepl", std::string(""), runtime::SecretText{std::string_view("")}});
  config.providers.push_back({"custom", std::string("http://localhost:8080/v1"), std::nullopt});
  return config;
}

TEST(ConfigToml, WrittenTextReadsBackHereAndInTomllib) {
  // The process id keeps test processes running at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("velumi-config-toml-{}", getpid());
  std::filesystem::create_directories(dir);
  struct Row {
    AppConfig config;
    const char* tomllib_json;  // what an independent reader sees
  };
  AppConfig defaults = AppConfig::defaults();
  // A fixed path in place of the default one, so that the expected JSON can be a literal.
  defaults.data.path = "/data";
  // The JSON keeps the order of the file. An empty provider list comes first, since a plain
  // `providers = []` after a table header would belong to that table; a filled list comes last.
  // Absent URLs and keys are left out, as TOML has no null. The final newline comes from Python's
  // print.
  const Row rows[] = {
      {defaults,
       "{\"providers\": [], \"data\": {\"path\": \"/data\"}, \"http\": {\"connect_timeout\": 20, \"read_timeout\": 300, "
       "\"max_retries\": 3}, \"pipeline\": {\"detector\": \"pp-doclayout-v3\", \"font_detector\": "
       "\"glintpost-font-detection\", \"segmenter\": \"comic-text-detector-seg\", \"bubble_segmenter\": "
       "\"speech-bubble-segmentation\", \"ocr\": \"paddle-ocr-vl-1.6\", \"translator\": \"llm\", \"inpainter\": "
       "\"lama-manga\", \"renderer\": \"velumi-renderer\"}}\n"},
      {sample_config(),
       "{\"data\": {\"path\": \"/srv/velumi data/it's \\\"here\\\"\"}, \"http\": {\"connect_timeout\": 7, "
       "\"read_timeout\": 8, \"max_retries\": 9}, \"pipeline\": {\"detector\": \"anime-text\", \"font_detector\": "
       "\"glintpost-font-detection\", \"segmenter\": \"comic-text-detector-seg\", \"bubble_segmenter\": "
       "\"speech-bubble-segmentation\", \"ocr\": \"paddle-ocr-vl-1.6\", \"translator\": \"llm\", \"inpainter\": "
       "\"lama-manga\", \"renderer\": \"velumi-renderer\"}, \"providers\": [{\"id\": \"openai\", \"api_key\": "
       "\"[REDACTED]\"}, {\"id\": \"deepl\", \"base_url\": \"\", \"api_key\": \"[REDACTED]\"}, {\"id\": \"custom\", "
       "\"base_url\": \"http://localhost:8080/v1\"}]}\n"},
  };
  int index = 0;
  for (const Row& row : rows) {
    auto text = row.config.serialize_toml();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("sk-test-7f3a9c"), std::string::npos);
    auto file = dir / fmt::format("config{}.toml", index++);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Python opens it.
    std::ofstream(file, std::ios::binary) << *text;
    // Error output is captured too, so a file that tomllib refuses shows up as a mismatch with its
    // traceback.
    EXPECT_EQ(testing::python_reading(file), row.tomllib_json) << *text;

    auto back = AppConfig::parse_toml(*text);
    ASSERT_TRUE(back) << back.error().to_string();
    AppConfig expected = row.config;
    // A present key reads back as the placeholder until the load puts the
    // stored key in its place.
    for (ProviderConfig& provider : expected.providers)
      if (provider.api_key) provider.api_key = runtime::SecretText{std::string_view("[REDACTED]")};
    // Apart from the keys the record must come back whole. "deepl" has an empty key, which counts
    // as present and therefore also returns as the placeholder.
    EXPECT_EQ(*back, expected);
  }
  std::filesystem::remove_all(dir);
}

// The JSON form hides keys as the file does: an empty key also shows as the placeholder, and only
// a provider without one lacks the member.
TEST(ConfigJson, WritesSnakeCaseAndHidesKeys) {
  AppConfig config = sample_config();
  std::string out;
  json::Writer(out).value(config.to_json_value());
  // Compared as one string, which also fixes the member order and the compact form; the quotes in
  // the path must come out escaped.
  EXPECT_EQ(out,
            "{\"data\":{\"path\":\"/srv/velumi data/it's \\\"here\\\"\"},"
            "\"http\":{\"connect_timeout\":7,\"read_timeout\":8,\"max_retries\":9},"
            "\"pipeline\":{\"detector\":\"anime-text\",\"font_detector\":\"glintpost-font-detection\","
            "\"segmenter\":\"comic-text-detector-seg\",\"bubble_segmenter\":\"speech-bubble-segmentation\","
            "\"ocr\":\"paddle-ocr-vl-1.6\",\"translator\":\"llm\",\"inpainter\":\"lama-manga\","
            "\"renderer\":\"velumi-renderer\"},"
            "\"providers\":[{\"id\":\"openai\",\"api_key\":\"[REDACTED]\"},"
            "{\"id\":\"deepl\",\"base_url\":\"\",\"api_key\":\"[REDACTED]\"},"
            "{\"id\":\"custom\",\"base_url\":\"http://localhost:8080/v1\"}]}");
}

}  // namespace
}  // namespace velumi::app::config
