#pragma once
// A loopback stand-in for the online translation services: every provider
// origin points at one fake server, and the shared client retries without
// waiting (its sleeps are recorded).

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "llm/providers/provider_catalog.h"
#include "runtime/http/http_client.h"
#include "runtime/testing/fake_http_server.h"
#include "runtime/testing/recording_clock.h"

namespace velumi::llm {

struct ProviderFixture : ::testing::Test {
  velumi::testing::FakeHttpServer server;
  velumi::testing::RecordingClock clock;
  std::shared_ptr<runtime::HttpClient> client =
      make_client(std::chrono::seconds(5));

  std::shared_ptr<runtime::HttpClient> make_client(std::chrono::milliseconds read_timeout) {
    runtime::HttpSettings settings{std::chrono::seconds(2), read_timeout, 3};
    return *runtime::build_http_client(settings, {.clock = &clock, .random = [] { return 1.0; }, .user_agent = {}});
  }

  ProviderSettings settings(std::optional<std::string> key, std::optional<std::string> base_url = std::nullopt) {
    ProviderSettings s;
    if (key) s.api_key = runtime::SecretText(*key);
    s.base_url = std::move(base_url);
    s.client = client;
    s.endpoints = ProviderEndpoints::all_at(server.url());
    return s;
  }

  std::unique_ptr<TranslationProvider> make(std::string_view id, std::optional<std::string> key,
                                            std::optional<std::string> base_url = std::nullopt) {
    auto provider = create_provider(id, settings(std::move(key), std::move(base_url)));
    EXPECT_TRUE(provider) << provider.error().to_string();
    return provider ? std::move(*provider) : nullptr;
  }

  // Every request of `path` answers `status` with `body` as JSON.
  void answer(const std::string& path, int status, std::string body,
              std::string content_type = "application/json") {
    server.on("", path, [=](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) {
      r.send(status, {{"Content-Type", content_type}}, body);
    });
  }

  static Result<std::string> run(const TranslationProvider& provider, std::string_view text = "[1]hi",
                                 Language target = Language::japanese, std::string_view model = "m",
                                 std::optional<std::string_view> prompt = std::nullopt) {
    return provider.translate(text, target, model, prompt, sync::CancellationToken());
  }
};

// The message of a failed result, or a note that it succeeded.
inline std::string error_text(const Result<std::string>& result) {
  return result ? "(succeeded: " + *result + ")" : result.error().to_string();
}

}  // namespace velumi::llm
