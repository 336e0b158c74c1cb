#pragma once
// The signed-in account's tokens in the credential store, never in a file.
// Under the key "codex_oauth_tokens" each token field has a count entry
// ("codex_oauth_tokens_access_token_chunks") and piece entries
// ("codex_oauth_tokens_access_token_0", …), each piece at most 1000 UTF-16
// code units so that it fits the credential manager. An older single
// entry holding the whole record as JSON ("codex_oauth_tokens") is read
// when the fields are missing and deleted by the next save or clear.
//
// One process-wide lock serialises load, save, clear and the renewal of
// refused tokens, so two renewals, or a sign-in and a renewal, never
// interleave their entries. A save that fails part-way puts back every
// entry it had changed: the store holds the old record or the new one,
// never a mix.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/codex_error.h"
#include "ai/codex_login_records.h"
#include "runtime/secrets/secret_store.h"

namespace velumi::ai {

enum class CodexTokenField : unsigned char { id_token, access_token, refresh_token, token_type, expires_in, scope };

std::string_view field_name(CodexTokenField field);

// At most this many UTF-16 code units in one piece entry.
inline constexpr std::size_t kTokenPieceUnits = 1000;

// `text` cut between characters into pieces of 1 to `max_units` UTF-16
// code units; none for the empty text.
std::vector<std::string> split_utf16_pieces(std::string_view text, std::size_t max_units = kTokenPieceUnits);

class CodexTokenStore {
 public:
  CodexTokenStore(std::shared_ptr<runtime::SecretStore> store, std::string key);

  // None: not signed in.
  CodexResult<std::optional<CodexTokens>> load() const;
  // Replaces all six fields and removes the older single entry.
  CodexResult<void> save(const CodexTokens& tokens) const;
  // Sign-out: removes the older single entry and every field.
  CodexResult<void> clear() const;

  // Renews tokens the service refused, under the store's lock: when the
  // stored access token is no longer `refused`'s, another renewal came
  // first and the stored record is the answer; otherwise `exchange` makes
  // the new record from the stored one and it is saved. None stored:
  // `MissingToken`.
  CodexResult<CodexTokens> renew(const CodexTokens& refused,
                                 const std::function<CodexResult<CodexTokens>(const CodexTokens& stored)>& exchange) const;

  // The single fields, as load, save and clear use them (without the lock).
  CodexResult<std::optional<std::string>> read_field(CodexTokenField field) const;
  CodexResult<void> delete_field(CodexTokenField field) const;

  const std::string& key() const { return key_; }

 private:
  CodexResult<std::optional<CodexTokens>> load_unlocked() const;
  CodexResult<void> save_unlocked(const CodexTokens& tokens) const;

  std::shared_ptr<runtime::SecretStore> store_;
  std::string key_;
};

// The account tokens' place: the key "codex_oauth_tokens" in `store` (the
// credential store's service "velumi").
CodexTokenStore codex_token_store_key(std::shared_ptr<runtime::SecretStore> store);

}  // namespace velumi::ai
