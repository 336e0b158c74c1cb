#pragma once
// The records of the image-generation service's account login (device-code
// sign-in and token refresh), in the service's own snake_case names: the
// JSON requests and the form-encoded code exchange that are written, and the
// replies that are read, each reply from its whole body text. A reply that
// does not read gives the reader's text with " at line L column C".
//
//   auto reply = read_codex_reply<UserCodeResponse>(body);
//   if (!reply) return fail("failed to serialize or parse json: {}", reply.error());
//
// Token values are opaque: nothing here trims or checks them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/read.h"

namespace velumi::ai {

struct UserCodeRequest {
  std::string client_id;
};

struct UserCodeResponse {
  std::string device_auth_id;
  std::string user_code;      // also read from "usercode"
  std::uint64_t interval = 5;  // seconds between polls; a number or a numeric string
  bool operator==(const UserCodeResponse&) const = default;
};

struct TokenPollRequest {
  std::string device_auth_id;
  std::string user_code;
};

struct TokenPollSuccessResponse {
  std::string authorization_code;
  std::string code_challenge;  // required, unused
  std::string code_verifier;
  bool operator==(const TokenPollSuccessResponse&) const = default;
};

struct TokenExchangeForm {
  std::string code;
  std::string authorization_base_url;  // "redirect_uri" is built from it
  std::string client_id;
  std::string code_verifier;
};

struct TokenExchangeResponse {
  std::optional<std::string> id_token;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_type;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> scope;
  bool operator==(const TokenExchangeResponse&) const = default;
};

struct TokenRefreshRequest {
  std::string client_id;
  std::string refresh_token;
};

// Every member optional: {} is a valid reply.
struct TokenRefreshResponse {
  std::optional<std::string> id_token;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_type;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> scope;
  bool operator==(const TokenRefreshResponse&) const = default;
};

// The stored tokens of the signed-in account.
struct CodexTokens {
  std::optional<std::string> id_token;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_type;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> scope;

  static CodexTokens from_exchange(TokenExchangeResponse reply);
  // Each member the reply carries replaces the stored one; the others stay.
  CodexTokens merge_refresh(TokenRefreshResponse reply) const;

  bool operator==(const CodexTokens&) const = default;
};

// One image-generation request, before the image client writes its body.
struct CodexImageRequest {
  struct InputImage {
    std::string image_url;
    std::string detail;
    bool operator==(const InputImage&) const = default;
  };
  std::string prompt;
  std::string model;
  std::string instructions;
  std::string quality;
  std::optional<InputImage> input_image;
  std::optional<std::string> size;
  std::optional<std::string> action;

  // Instructions "Generate or edit the requested image.", quality "high".
  static CodexImageRequest create(std::string prompt, std::string model);
  // Replaces any earlier input image; detail "high".
  CodexImageRequest with_source_image(std::string image_url) &&;

  bool operator==(const CodexImageRequest&) const = default;
};

std::string to_json(const UserCodeRequest& request);
std::string to_json(const TokenPollRequest& request);
std::string to_json(const TokenRefreshRequest& request);
// "application/x-www-form-urlencoded" pairs: grant_type, code, redirect_uri,
// client_id, code_verifier.
std::string to_form(const TokenExchangeForm& form);
// One name or value as the URL standard's form serializer writes it.
std::string form_encode(std::string_view text);

// Reads the seconds of a poll interval from a number or a decimal string.
std::uint64_t read_interval(json::Source& src);

// Reads a whole reply body; the error is the text with its position.
template <class T>
std::expected<T, std::string> read_codex_reply(std::string_view body) {
  auto r = json::read_body<T>(body);
  if (!r) {
    json::Error e = std::move(r.error());
    e.path.clear();  // the service's replies are reported without a member path
    return std::unexpected(e.to_string());
  }
  return std::move(*r);
}

}  // namespace velumi::ai

namespace velumi::json {

template <>
struct Reader<ai::UserCodeResponse> {
  static ai::UserCodeResponse read(Source& src);
};
template <>
struct Reader<ai::TokenPollSuccessResponse> {
  static ai::TokenPollSuccessResponse read(Source& src);
};
template <>
struct Reader<ai::TokenExchangeResponse> {
  static ai::TokenExchangeResponse read(Source& src);
};
template <>
struct Reader<ai::TokenRefreshResponse> {
  static ai::TokenRefreshResponse read(Source& src);
};
// The older single-entry form of the stored tokens.
template <>
struct Reader<ai::CodexTokens> {
  static ai::CodexTokens read(Source& src);
};

}  // namespace velumi::json
