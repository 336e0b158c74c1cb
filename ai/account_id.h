#pragma once
// The account identifier that addresses the signed-in account in requests
// to the image-generation service ("chatgpt-account-id"), read from the
// claims of the account's tokens. The signature and the expiry play no
// part: the claim only addresses the account, it proves nothing.

#include <optional>
#include <string>
#include <string_view>

#include "ai/codex_login_records.h"

namespace velumi::ai {

// The "chatgpt_account_id" string of a JWT's payload: in the object of the
// `namespace_claim` member when that is an object, else at the top level.
// None for a token that is not three non-empty parts, whose payload is not
// base64url (without padding, else with complete padding) or not a JSON
// object, or that has no such string.
std::optional<std::string> account_id_from_jwt(std::string_view token, std::string_view namespace_claim);

// The id token's account identifier, else the access token's.
std::optional<std::string> account_id(const CodexTokens& tokens, std::string_view namespace_claim);

}  // namespace velumi::ai
