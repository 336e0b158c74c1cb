// The configuration patch read from a request body.
#include <gtest/gtest.h>

#include <string>

#include "base/json/read.h"
#include "rpc/wire/config_patch_reader.h"

namespace velumi::rpc::wire {
namespace {

using app::config::ConfigPatch;

// What a patch leaves out must stay apart from what it sets, so each section and each member
// inside it is optional.
TEST(WireConfigPatch, Forms) {
  auto read = [](std::string_view body) { return json::read_body<ConfigPatch>(body); };
  auto empty = read("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->data || empty->http || empty->pipeline || empty->providers);
  // A null section is the same as a missing one; it does not ask for the section to be cleared.
  auto nulls = read(R"({"data":null,"http":null,"pipeline":null,"providers":null})");
  EXPECT_FALSE(nulls->data || nulls->http || nulls->pipeline || nulls->providers);
  // An empty list is present and has no entries, which differs from the missing list above. A
  // caller must test the optional before it looks at the size.
  EXPECT_EQ(read(R"({"providers":[]})")->providers->size(), 0u);

  // The numbers are the largest that u64 and u32 hold. The snake case names font_detector and
  // api_key are unknown members and are passed over: the detector stays "f", and the provider "c"
  // gets no key.
  auto full = read(R"({"http":{"connectTimeout":18446744073709551615,"maxRetries":4294967295},)"
                   R"("pipeline":{"fontDetector":"f","font_detector":"x"},)"
                   R"("providers":[{"id":"a","apiKey":"[REDACTED]"},{"id":"b","apiKey":""},{"id":"c","apiKey":null,"api_key":"s"}]})");
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(full->http->connect_timeout, 18446744073709551615ull);
  EXPECT_EQ(full->http->max_retries, 4294967295u);
  // A section that is present may still lack members; those not sent stay empty.
  EXPECT_FALSE(full->http->read_timeout.has_value());
  EXPECT_EQ(full->pipeline->font_detector, "f");
  ASSERT_EQ(full->providers->size(), 3u);
  EXPECT_TRUE((*full->providers)[0].api_key.has_value());
  // The reader gives the placeholder text through unchanged and attaches no meaning to it. Whoever
  // applies the patch has to deal with it.
  EXPECT_EQ((*full->providers)[0].api_key->view(), "[REDACTED]");
  EXPECT_EQ((*full->providers)[1].api_key->view(), "");
  EXPECT_FALSE((*full->providers)[2].api_key.has_value());

  // As an array the patch lists data, http, pipeline and providers in that order, and it may end
  // early: here only data is given.
  auto seq = read(R"([{"path":"/d"}])");
  ASSERT_TRUE(seq.has_value());
  EXPECT_EQ(seq->data->path, "/d");
  EXPECT_FALSE(seq->http.has_value());
}

TEST(WireConfigPatch, Failures) {
  struct Row {
    const char* body;
    const char* failure;
  };
  // The top level array may be short, but a section's array must have all its elements, so
  // {"data":[]} fails with length 0. Five nulls are one more than the patch has members, and the
  // fifth, at column 22, counts as trailing text. A repeated member is refused as soon as its name
  // is read: the second "data" ends at column 17, before its value. In "a/b" the identifier is
  // checked once the string is complete, at its closing quote in column 25.
  const Row rows[] = {
      {R"({"providers":[{"apiKey":"k"}]})", "providers[0]: missing field `id` at line 1 column 28"},
      {R"({"providers":[{"id":null}]})", "providers[0].id: invalid type: null, expected a string at line 1 column 24"},
      // A provider id becomes the name of a credential-store entry.
      {R"({"providers":[{"id":"a\u0000"}]})",
       "providers[0].id: invalid value: an identifier with a control character or a path separator at line 1 column 29"},
      {R"({"providers":[{"id":"a/b"}]})",
       "providers[0].id: invalid value: an identifier with a control character or a path separator at line 1 column 25"},
      {R"({"providers":[{"id":"a"},{"id":"b","apiKey":5}]})",
       "providers[1].apiKey: invalid type: integer `5`, expected a string at line 1 column 45"},
      {R"({"http":{"connectTimeout":2.5}})", "http.connectTimeout: invalid type: floating point `2.5`, expected u64 at line 1 column 29"},
      {R"({"http":{"connectTimeout":-1}})", "http.connectTimeout: invalid value: integer `-1`, expected u64 at line 1 column 28"},
      {R"({"http":{"maxRetries":4294967296}})", "http.maxRetries: invalid value: integer `4294967296`, expected u32 at line 1 column 32"},
      {R"({"data":{},"data":{}})", "duplicate field `data` at line 1 column 17"},
      {R"({"http":[1,2]})", "http: invalid length 2, expected struct HttpConfigPatch with 3 elements at line 1 column 13"},
      {R"({"data":[]})", "data: invalid length 0, expected struct DataConfigPatch with 1 element at line 1 column 10"},
      {R"({"pipeline":[null]})", "pipeline: invalid length 1, expected struct PipelineConfigPatch with 8 elements at line 1 column 18"},
      {R"([null,null,null,null,null])", "trailing characters at line 1 column 22"},
      {R"({"providers":{}})", "providers: invalid type: map, expected a sequence at line 1 column 14"},
      {R"(5)", "invalid type: integer `5`, expected struct ConfigPatch at line 1 column 1"},
  };
  for (const auto& r : rows) {
    auto got = json::read_body<ConfigPatch>(r.body);
    // Stops the test before error() is asked of a result that holds a patch.
    ASSERT_FALSE(got.has_value()) << r.body;
    EXPECT_EQ(got.error().to_string(), r.failure) << r.body;
  }
}

}  // namespace
}  // namespace velumi::rpc::wire
