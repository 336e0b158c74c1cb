#pragma once
// A project server (with the job helpers) whose image-generation service is a loopback fake: the
// authorization server and the responses endpoint on one fake server, the
// account tokens in a memory credential store, and time driven by hand for
// the sign-in polls.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ai/codex_client.h"
#include "app/ai/codex_service.h"
#include "base/json/value.h"
#include "base/sync/clock.h"
#include "base/text/base64.h"
#include "rpc/tests/routes_pipeline_fixture.h"
#include "runtime/secrets/memory_secret_store.h"
#include "runtime/testing/fake_http_server.h"

namespace velumi::rpc::testing {

inline constexpr std::string_view kCodexResponsesPath = "/backend-api/codex/responses";

// A token's payload naming `account` in the "claim" namespace.
inline std::string jwt_payload(std::string_view account) {
  return encode_base64(R"({"claim":{"chatgpt_account_id":")" + std::string(account) + "\"}}",
                       Base64Alphabet::url_safe, Base64Padding::none);
}

// A token whose payload names `account` in the "claim" namespace.
inline std::string jwt_with_account(std::string_view account) { return "h." + jwt_payload(account) + ".s"; }

// The same, shaped like a real JWT: header, payload and signature are each
// long enough to be told from ordinary words.
inline std::string long_jwt(std::string_view account, std::string_view signature) {
  return encode_base64(R"({"alg":"RS256","typ":"JWT"})", Base64Alphabet::url_safe, Base64Padding::none) + "." +
         jwt_payload(account) + "." + encode_base64(signature, Base64Alphabet::url_safe, Base64Padding::none);
}

// The forms a service can echo a secret in besides the plain one: each byte
// written with `pattern`, or the base64 of its UTF-16 text.
inline std::string each_byte(std::string_view secret, std::string_view pattern) {
  std::string out;
  for (unsigned char c : secret) out += fmt::format(fmt::runtime(pattern), c);
  return out;
}
inline std::string hex_of(std::string_view secret) { return each_byte(secret, "{:02x}"); }
inline std::string character_references_of(std::string_view secret) { return each_byte(secret, "&#{};"); }
inline std::string percent_encoded_twice(std::string_view secret) { return each_byte(secret, "%25{:02X}"); }
inline std::string utf16_base64_of(std::string_view ascii) {
  std::string units;
  for (char c : ascii) units += std::string{c, '\0'};
  return encode_base64(units);
}

// Outlive the application object, whose sign-in polls use them.
struct CodexFakes {
  velumi::testing::FakeHttpServer service_;
  std::shared_ptr<runtime::MemorySecretStore> secrets_ = std::make_shared<runtime::MemorySecretStore>();
  sync::ManualClock clock_;
};

class CodexRoutesFixture : protected CodexFakes, public PipelineRoutesFixture {
 protected:
  app::AppSubsystems subsystems() override {
    app::AppSubsystems parts;
    parts.make_codex = [this](const std::shared_ptr<runtime::RuntimeManager>&)
        -> Result<std::shared_ptr<app::CodexService>> {
      return app::make_codex_service(config(), http_client(), secrets_);
    };
    return parts;
  }
  app::AppRuntimeOptions runtime_options() override {
    app::AppRuntimeOptions options;
    options.clock = &clock_;
    return options;
  }

  // The service's settings aimed at the fake server.
  virtual ai::CodexConfig config() {
    return ai::CodexConfig{service_.url(), "app_test", service_.url() + std::string(kCodexResponsesPath), "claim"};
  }
  // Retries of transient failures do not wait.
  static std::shared_ptr<const runtime::HttpClient> http_client() {
    return *runtime::build_http_client(runtime::HttpSettings{},
                                       {.clock = nullptr, .random = [] { return 0.0; }, .user_agent = {}});
  }

  const ai::CodexClient& client() { return app().codex()->client(); }
  void store_tokens(const ai::CodexTokens& tokens) {
    auto saved = client().token_store().save(tokens);
    ASSERT_TRUE(saved) << saved.error().to_string();
  }

  // The status reply's JSON, parsed.
  json::Value auth_status() {
    auto reply = get("/ai/codex/auth/status");
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto value = json::parse(reply.body);
    EXPECT_TRUE(value) << reply.body;
    return value ? *value : json::Value();
  }

  // Asks for the status until the latest attempt has ended (the guard only
  // stops a hung attempt from hanging the suite).
  json::Value wait_login_ended() {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < guard) {
      json::Value status = auth_status();
      const json::Value* login = status.find("login");
      if (login && login->find("status") && login->find("status")->as_string() != "pending") return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the sign-in did not end";
    return {};
  }
};

}  // namespace velumi::rpc::testing
