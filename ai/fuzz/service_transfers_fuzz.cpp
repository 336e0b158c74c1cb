// Fuzz target: the outside services' replies through real transfers. A
// loopback server in this process answers the first request of an input
// with the input's first reply and every later one with its second, byte
// for byte (status line, header lines, body); the requests go through one
// real `HttpClient` per process, so whatever the client keeps between
// transfers (connections, handles) meets every input, and through the
// caller's own reading of the reply. Input: byte 0 picks the caller (its
// low seven bits) and whether the server keeps connections open (its top
// bit), the rest is the first reply, "~~~~", the second (the first again
// when there is no "~~~~"). Two transfers or more per input:
//  - 0, a language-model provider: a chat POST read by the reply walk, then
//    the model list; no error carries the key;
//  - 1, a machine-translation provider: a DeepL POST and a Google GET read
//    by their reply records; no error carries the key;
//  - 2, a model download: HEAD for the length, then its ranges; a failed
//    download leaves neither the file nor its staging file, a finished one
//    has the declared length;
//  - 3, a plain fetch read whole twice (an image address, the update feed),
//    its text decoded by its charset into valid UTF-8;
//  - 4, the account service: the device code request, then a token poll,
//    read as their records; no error carries the refresh token.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "ai/codex_client.h"
#include "ai/codex_login_records.h"
#include "ai/fuzz/raw_reply_server.h"
#include "base/fuzz/require.h"
#include "base/fuzz/scratch_directory.h"
#include "base/log/log.h"
#include "base/sync/clock.h"
#include "base/text/utf8.h"
#include "llm/providers/provider_exchange.h"
#include "llm/providers/reply_records.h"
#include "runtime/downloads/downloads.h"
#include "runtime/downloads/ranged_download.h"
#include "runtime/http/http_client.h"

namespace {

namespace fs = std::filesystem;
using velumi::fuzz::require;
using velumi::runtime::HttpRequest;

constexpr std::string_view kKey = "sk-fuzz-0123456789abcdef";

// Retries go on at once: an input never waits for a back-off.
class InstantClock final : public velumi::sync::Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  velumi::sync::WakeReason sleep_until(TimePoint, const velumi::sync::CancellationToken& token) const override {
    return token.is_cancelled() ? velumi::sync::WakeReason::cancelled : velumi::sync::WakeReason::deadline;
  }
};

struct Harness {
  velumi::fuzz::RawReplyServer server;
  InstantClock clock;
  std::shared_ptr<velumi::runtime::HttpClient> client;

  Harness() {
    // A retry's warning per input would drown the fuzzer's own lines.
    velumi::log::set_stderr_enabled(false);
    server.route_all_through();
    velumi::runtime::HttpSettings settings{std::chrono::seconds(2), std::chrono::seconds(2), 1};
    settings.total_timeout = std::chrono::seconds(5);
    client = *velumi::runtime::build_http_client(settings, {.clock = &clock, .random = [] { return 0.0; }, .user_agent = {}});
  }
};

Harness& harness() {
  static Harness instance;
  return instance;
}

bool carries_key(const velumi::Error& error) { return error.to_string().find(kKey) != std::string::npos; }

void language_model(const std::string& base) {
  const velumi::sync::CancellationToken cancel;
  HttpRequest chat = HttpRequest::post_json(base + "/v1/chat/completions", R"({"model":"m"})");
  chat.headers.set("Authorization", "Bearer " + std::string(kKey));
  auto text = velumi::llm::reply_text_at("OpenAI", velumi::llm::exchange(*harness().client, chat, cancel), kKey,
                                         {"choices", std::size_t{0}, "message", "content"}, "no content");
  if (!text) require(!carries_key(text.error()));

  HttpRequest models = HttpRequest::get(base + "/v1/models");
  models.headers.set("Authorization", "Bearer " + std::string(kKey));
  auto listed = velumi::llm::check_reply("OpenAI", velumi::llm::exchange(*harness().client, models, cancel), kKey);
  if (!listed) {
    require(!carries_key(listed.error()));
    return;
  }
  (void)velumi::llm::read_text_list(listed->text, {{"ModelsResponse", "data"}, {"ModelEntry", "id"}});
}

void machine_translation(const std::string& base) {
  const velumi::sync::CancellationToken cancel;
  HttpRequest deepl = HttpRequest::post_form(base + "/v2/translate", {{"text", "x"}, {"target_lang", "EN"}});
  deepl.headers.set("Authorization", "DeepL-Auth-Key " + std::string(kKey));
  auto translated = velumi::llm::exchange(*harness().client, deepl, cancel);
  if (!translated)
    require(!carries_key(velumi::llm::exchange_error(translated.error(), "DeepL translate request",
                                                     "DeepL response body", kKey)));
  else
    (void)velumi::llm::read_text_list(translated->text,
                                      {{"DeeplResponse", "translations"}, {"DeeplTranslation", "text"}});

  HttpRequest google = HttpRequest::get(base + "/language/translate/v2?key=" + std::string(kKey) + "&q=x");
  auto reply = velumi::llm::exchange(*harness().client, google, cancel);
  if (!reply) {
    // The key rides in the query, which no error shows.
    require(!carries_key(reply.error().error));
    return;
  }
  (void)velumi::llm::read_text_list(reply->text, {{"GoogleResponse", "data"}, {"GoogleData", "translations"},
                                                  {"GoogleTranslation", "translatedText"}});
}

void model_download(const std::string& base) {
  const fs::path destination = velumi::fuzz::scratch_directory("service-transfers") / "model.bin";
  const fs::path staging = fs::path(destination).concat(".part");
  std::error_code ignored;
  fs::remove(destination, ignored);
  velumi::runtime::DownloadReporter reporter(nullptr, nullptr, "model.bin");
  velumi::runtime::TransferOptions options;
  options.ranges_in_flight = 1;
  options.indexed_size = std::uint64_t{32} << 20;  // a few ranges at most
  auto done = velumi::runtime::download_to(*harness().client, base + "/m/resolve/main/model.bin", destination,
                                           reporter, std::nullopt, options);
  require(!fs::exists(staging));
  if (!done) {
    require(!fs::exists(destination));
    return;
  }
  require(fs::file_size(destination) == reporter.downloaded());
}

void plain_fetch(const std::string& base) {
  for (const char* path : {"/image.png", "/feed.json"}) {
    auto reply = harness().client->send(HttpRequest::get(base + path));
    if (reply) require(velumi::is_valid_utf8(reply->text()));
  }
}

void account_service(const std::string& base) {
  using namespace velumi::ai;
  const CodexSecrets secrets{std::string(kKey)};
  CodexConfig config;
  config.auth_base_url = base;
  config.client_id = "c";
  config.exchange_timeout = std::chrono::seconds(5);
  const CodexClient codex(config, harness().client, CodexTokenStore(nullptr, "fuzz"));
  HttpRequest code = HttpRequest::post_json(base + "/api/accounts/deviceauth/usercode", R"({"client_id":"c"})");
  if (auto reply = codex_exchange(codex, code)) {
    if (auto ok = ensure_success(*reply, "usercode", secrets); ok)
      (void)read_codex_body<UserCodeResponse>(*reply, code.url, secrets);
    else
      require(ok.error().to_string().find(kKey) == std::string::npos);
  }
  HttpRequest poll = HttpRequest::post_form(base + "/oauth/token", {{"refresh_token", std::string(kKey)}});
  if (auto reply = codex_exchange(codex, poll)) {
    if (auto ok = ensure_success(*reply, "token", secrets); ok) {
      if (auto read = read_codex_body<TokenRefreshResponse>(*reply, poll.url, secrets); !read)
        require(read.error().to_string().find(kKey) == std::string::npos);
    } else {
      require(ok.error().to_string().find(kKey) == std::string::npos);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = rest.find("~~~~");
  const std::string_view first = rest.substr(0, split);
  const std::string_view second = split == std::string_view::npos ? first : rest.substr(split + 4);
  Harness& h = harness();
  h.server.serve(first, second, (data[0] & 0x80) != 0);
  const std::string base = h.server.url();
  switch ((data[0] & 0x7F) % 5) {
    case 0: language_model(base); break;
    case 1: machine_translation(base); break;
    case 2: model_download(base); break;
    case 3: plain_fetch(base); break;
    default: account_service(base); break;
  }
  return 0;
}
