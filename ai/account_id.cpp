/*
 * Reads the account identifier out of a JWT by cutting the token at its dots, decoding the middle
 * part and looking the claim up in the parsed object. A step that fails yields an empty optional
 * rather than an error, which is what lets account_id go on from the id token to the access token.
 */
#include "ai/account_id.h"

#include "base/json/value.h"
#include "base/text/base64.h"

namespace velumi::ai {

std::optional<std::string> account_id_from_jwt(std::string_view token, std::string_view namespace_claim) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  // For "ab.cde.f" the dots are at 2 and 6, so the payload is the 3 characters from index 3.
  const std::string_view payload = token.substr(first + 1, second - first - 1);
  if (first == 0 || payload.empty() || second + 1 == token.size()) return std::nullopt;

  auto bytes = decode_base64(payload, Base64Alphabet::url_safe, Base64Padding::none);
  if (!bytes) bytes = decode_base64(payload, Base64Alphabet::url_safe, Base64Padding::required);
  if (!bytes) return std::nullopt;
  auto claims = json::parse(*bytes);
  if (!claims || !claims->is_object()) return std::nullopt;

  // A namespace object that lacks the identifier does not fall back to the top level.
  const json::Value* scope = &*claims;
  if (const json::Value* nested = namespace_claim.empty() ? nullptr : claims->find(namespace_claim);
      nested != nullptr && nested->is_object())
    scope = nested;
  const json::Value* id = scope->find("chatgpt_account_id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return id->as_string();
}

std::optional<std::string> account_id(const CodexTokens& tokens, std::string_view namespace_claim) {
  if (tokens.id_token)
    if (auto id = account_id_from_jwt(*tokens.id_token, namespace_claim)) return id;
  return account_id_from_jwt(tokens.access_token, namespace_claim);
}

}  // namespace velumi::ai
