// The image-generation service's result as bytes: data URLs decoded without
// the network, addresses fetched with a plain GET from a loopback stand-in,
// and every other form refused before anything is sent.
#include <gtest/gtest.h>

#include "app/ai/codex_image_result.h"
#include "runtime/secrets/memory_secret_store.h"
#include "runtime/testing/fake_http_server.h"

namespace velumi::app {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;

struct ResultFixture {
  testing::FakeHttpServer server;
  ai::CodexClient client{ai::CodexConfig{server.url(), "app_test", server.url() + "/r", "claim"},
                         *runtime::build_http_client(runtime::HttpSettings{},
                                                     {.clock = nullptr, .random = [] { return 0.0; }, .user_agent = {}}),
                         ai::codex_token_store_key(std::make_shared<runtime::MemorySecretStore>())};
};

TEST(CodexImageResult, DecodesDataUrlsAndFetchesAddresses) {
  ResultFixture f;
  f.server.on("GET", "/ok.png", [](const FakeRequest&, FakeResponse& r) { r.send(200, "PNGBYTES"); });
  f.server.on("GET", "/gone.png", [](const FakeRequest&, FakeResponse& r) {
    r.send(404, {{"Content-Type", "text/plain; charset=utf-8"}}, "not here");
  });
  f.server.on("GET", "/teapot.png", [](const FakeRequest&, FakeResponse& r) { r.send(599, "odd"); });
  f.server.redirect("/moved.png", "/ok.png");
  const std::string long_body(5000, 'x');
  f.server.on("GET", "/long.png", [&](const FakeRequest&, FakeResponse& r) { r.send(500, long_body); });

  const struct {
    std::string url;      // {url} stands for the fake server
    std::string outcome;  // the bytes, or "error: " and the error's text
  } rows[] = {
      {"data:image/png;base64,QUJD", "ABC"},
      {"data:image/jpeg,QUJD", "ABC"},  // neither the type nor ";base64" is examined
      {"data:image/png;base64", "error: invalid data image URL"},
      {"data:image/png;base64,QUJ", "error: failed to decode data image URL: the data is not standard base64 with "
                                    "its \"=\" padding"},
      {"data:image/png;base64,QU JD", "error: failed to decode data image URL: the data is not standard base64 with "
                                      "its \"=\" padding"},
      {"DATA:image/png;base64,QUJD", "error: unsupported Codex image result URL: DATA:image/png;base64,QUJD"},
      {"ftp://x", "error: unsupported Codex image result URL: ftp://x"},
      {"HTTPS://example.com/a.png", "error: unsupported Codex image result URL: HTTPS://example.com/a.png"},
      {"http://images.example/a.png",
       "error: refused to fetch Codex image result `http://images.example/a.png`: the address must use https"},
      {"{url}/ok.png", "PNGBYTES"},
      {"{url}/gone.png", "error: failed to fetch Codex image result (404 Not Found): not here"},
      {"{url}/teapot.png", "error: failed to fetch Codex image result (599 <unknown status code>): odd"},
      {"{url}/moved.png", "error: failed to fetch Codex image result (302 Found): "},
      {"{url}/long.png", "error: failed to fetch Codex image result (500 Internal Server Error): " +
                             std::string(4096, 'x') + "… (5000 bytes)"},
  };
  for (const auto& row : rows) {
    std::string url = row.url;
    if (url.starts_with("{url}")) url.replace(0, 5, f.server.url());
    auto bytes = load_generated_image_bytes(f.client, url);
    EXPECT_EQ(bytes ? *bytes : "error: " + bytes.error().to_string(), row.outcome) << row.url;
  }
  // Only the fake's own addresses were asked, each once; nothing carried the account.
  for (const FakeRequest& sent : f.server.requests()) EXPECT_EQ(sent.header("Authorization"), std::nullopt);
  EXPECT_EQ(f.server.count("GET", "/ok.png"), 1u);
  EXPECT_EQ(f.server.count("GET", "/moved.png"), 1u);
}

}  // namespace
}  // namespace velumi::app
