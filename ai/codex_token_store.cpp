/*
 * Keeps one record of account tokens as many small entries of a secret store. A save cuts each
 * field into pieces, writes them with a count through an undo journal, and rolls the journal back
 * if any step fails. A load reads the count, joins that many pieces, and turns to the older single
 * entry only when the access token has no count. Load, save, clear and renew take the same
 * process-wide lock and then work through helpers that don't lock, since the mutex can't be taken
 * twice by one thread.
 */
#include "ai/codex_token_store.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>
#include <vector>

#include "base/json/read.h"
#include "base/log/log.h"
#include "base/text/decimal.h"
#include "base/text/utf8.h"

namespace velumi::ai {
namespace {

constexpr std::string_view kLogTarget = "velumi_ai::tokens";

// Must name every field: one left out would keep its previous value through a save, mixing two
// records.
constexpr CodexTokenField kSaveOrder[] = {CodexTokenField::access_token, CodexTokenField::id_token,
                                          CodexTokenField::refresh_token, CodexTokenField::token_type,
                                          CodexTokenField::expires_in, CodexTokenField::scope};
constexpr CodexTokenField kClearOrder[] = {CodexTokenField::id_token, CodexTokenField::access_token,
                                           CodexTokenField::refresh_token, CodexTokenField::token_type,
                                           CodexTokenField::expires_in, CodexTokenField::scope};

// Every account-token store of the process shares it: there is one
// credential store behind them.
std::mutex& token_lock() {
  // Not recursive: code that already holds it has to call the `_unlocked` methods, or it would
  // wait for itself.
  static std::mutex lock;
  return lock;
}

std::string count_key(std::string_view key, CodexTokenField field) {
  return fmt::format("{}_{}_chunks", key, field_name(field));
}

// `index` counts from 0 in decimal, so a piece's key can't equal the field's count key, which ends
// in "chunks".
std::string piece_key(std::string_view key, CodexTokenField field, std::uint64_t index) {
  return fmt::format("{}_{}_{}", key, field_name(field), index);
}

// Keeps three outcomes apart: a store failure is an error, an absent entry is an empty optional,
// and a stored empty text is a present empty string.
CodexResult<std::optional<std::string>> get(runtime::SecretStore& store, std::string_view key) {
  auto value = store.get(key);
  if (!value) return std::unexpected(CodexError::secret_store(std::move(value.error())));
  if (!*value) return std::optional<std::string>();
  return std::optional<std::string>(std::string((*value)->view()));
}

CodexResult<void> remove(runtime::SecretStore& store, std::string_view key) {
  if (auto done = store.remove(key); !done) return std::unexpected(CodexError::secret_store(std::move(done.error())));
  return {};
}

// The stored piece count of a field; 0 when absent or not a number.
CodexResult<std::uint64_t> lenient_count(runtime::SecretStore& store, std::string_view key) {
  auto count = get(store, key);
  if (!count) return std::unexpected(std::move(count.error()));
  if (!*count) return 0;
  return parse_u64_decimal(**count).value_or(0);
}

// Changes to the store, each recorded with the value it replaced, so that
// a failed save can put every entry back as it was.
class UndoJournal {
 public:
  explicit UndoJournal(runtime::SecretStore& store) : store_(store) {}

  // Reads the old value before overwriting it, but records it only once the write has succeeded,
  // so the journal lists just the changes that took place.
  CodexResult<void> set(const std::string& key, std::string_view value) {
    auto before = get(store_, key);
    if (!before) return std::unexpected(std::move(before.error()));
    if (auto done = store_.set(key, value); !done)
      return std::unexpected(CodexError::secret_store(std::move(done.error())));
    undo_.push_back({key, runtime::SecretText(before->value_or("")), before->has_value()});
    return {};
  }

  CodexResult<void> remove(const std::string& key) {
    auto before = get(store_, key);
    if (!before) return std::unexpected(std::move(before.error()));
    // Removing an absent entry succeeds without touching the store or the journal; a roll-back
    // then has nothing to recreate.
    if (!*before) return {};
    if (auto done = store_.remove(key); !done)
      return std::unexpected(CodexError::secret_store(std::move(done.error())));
    undo_.push_back({key, runtime::SecretText(**before), true});
    return {};
  }

  // Puts back, newest first, what each change replaced; every entry is
  // tried even when one fails.
  void roll_back() {
    std::size_t failed = 0;
    // The order matters when a key changed twice: for A to B to C the journal holds A, then B, and
    // undoing B first leaves A in place at the end.
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
      auto done = it->existed ? store_.set(it->key, it->before.view()) : store_.remove(it->key);
      if (!done) ++failed;
    }
    // Only the number of failed entries is logged, neither their keys nor their values. The caller
    // still gets the error that stopped the save.
    if (failed > 0)
      log::warn(kLogTarget, "account tokens could not all be put back after a failed save", {{"entries", failed}});
    undo_.clear();
  }

 private:
  struct Change {
    std::string key;
    runtime::SecretText before;
    // Tells an entry that was absent, which roll-back removes, from one that held an empty text,
    // which it writes back.
    bool existed = false;
  };
  // A reference, so the store has to outlive the journal.
  runtime::SecretStore& store_;
  std::vector<Change> undo_;
};

// Writes one field: the pieces written over the old ones, the count set
// when it changes, then old pieces past the new count removed (a field
// without a value loses its count first). Writing in place, rather than
// deleting first, means every entry a failed write touched had a value that
// the journal can put back, and an entry whose write failed still holds it.
CodexResult<void> write_field(runtime::SecretStore& store, UndoJournal& journal, std::string_view key,
                              CodexTokenField field, const std::optional<std::string>& value) {
  // Example: the old count is 3 and the new value has 1500 ASCII characters. Pieces 0 and 1 are
  // overwritten, the count goes from 3 to 2, then piece 2 is removed.
  const std::string count_entry = count_key(key, field);
  auto old_text = get(store, count_entry);
  if (!old_text) return std::unexpected(std::move(old_text.error()));
  // A count that doesn't parse is taken as 0, so a damaged entry can't block a save; the new count
  // then replaces it.
  const std::uint64_t old_count = *old_text ? parse_u64_decimal(**old_text).value_or(0) : 0;
  std::vector<std::string> pieces;
  // An empty value is stored like a missing one: no pieces and no count, so it reads back as
  // absent.
  if (value && !value->empty()) pieces = split_utf16_pieces(*value);
  if (pieces.empty())
    if (auto done = journal.remove(count_entry); !done) return done;
  for (std::size_t i = 0; i < pieces.size(); ++i)
    if (auto done = journal.set(piece_key(key, field, i), pieces[i]); !done) return done;
  const std::string count = std::to_string(pieces.size());
  // Also true when there was no count before, because an empty optional differs from any string.
  if (!pieces.empty() && *old_text != count)
    if (auto done = journal.set(count_entry, count); !done) return done;
  for (std::uint64_t i = pieces.size(); i < old_count; ++i)
    if (auto done = journal.remove(piece_key(key, field, i)); !done) return done;
  return {};
}

// No expiry gives no value, which makes `write_field` delete the entry left by the previous
// record.
std::optional<std::string> expires_text(const CodexTokens& tokens) {
  if (!tokens.expires_in) return std::nullopt;
  return std::to_string(*tokens.expires_in);
}

// Serves only the optional text members. `access_token` and `expires_in` would fall through to
// `scope`, so `save_unlocked` handles those two before calling this. The reference points into
// `tokens`.
const std::optional<std::string>& text_field(const CodexTokens& tokens, CodexTokenField field) {
  switch (field) {
    case CodexTokenField::id_token: return tokens.id_token;
    case CodexTokenField::refresh_token: return tokens.refresh_token;
    case CodexTokenField::token_type: return tokens.token_type;
    default: return tokens.scope;
  }
}

}  // namespace

// These names are part of the stored keys: changing one would make entries already saved under it
// unreachable.
std::string_view field_name(CodexTokenField field) {
  switch (field) {
    case CodexTokenField::id_token: return "id_token";
    case CodexTokenField::access_token: return "access_token";
    case CodexTokenField::refresh_token: return "refresh_token";
    case CodexTokenField::token_type: return "token_type";
    case CodexTokenField::expires_in: return "expires_in";
    case CodexTokenField::scope: return "scope";
  }
  return "";
}

std::vector<std::string> split_utf16_pieces(std::string_view text, std::size_t max_units) {
  std::vector<std::string> pieces;
  std::string current;
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t code = next_code_point(text, pos);
    // Code points from 0x10000 up take a surrogate pair in UTF-16, hence two units. The limit
    // counts units while the bytes copied stay UTF-8.
    const std::size_t width = code >= 0x10000 ? 2 : 1;
    // With a limit of 1000 and 999 units gathered, a two-unit character would make 1001, so the
    // piece closes at 999 and the character starts the next one.
    if (units + width > max_units && !current.empty()) {
      pieces.push_back(std::move(current));
      current.clear();
      units = 0;
    }
    current.append(text.substr(start, pos - start));
    units += width;
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

CodexTokenStore::CodexTokenStore(std::shared_ptr<runtime::SecretStore> store, std::string key)
    : store_(std::move(store)), key_(std::move(key)) {}

CodexTokenStore codex_token_store_key(std::shared_ptr<runtime::SecretStore> store) {
  return CodexTokenStore(std::move(store), "codex_oauth_tokens");
}

// Stricter than the count reading in save and delete: a malformed count or a missing piece is an
// error here, because a shortened token must not pass for a whole one.
CodexResult<std::optional<std::string>> CodexTokenStore::read_field(CodexTokenField field) const {
  auto count_text = get(*store_, count_key(key_, field));
  if (!count_text) return std::unexpected(std::move(count_text.error()));
  if (!*count_text) return std::optional<std::string>();
  auto count = parse_u64_decimal(**count_text);
  if (!count)
    return std::unexpected(CodexError::invalid_stored_token(
        fmt::format("{} chunk count is invalid: {}", field_name(field), count.error().message())));
  std::string joined;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto piece = get(*store_, piece_key(key_, field, i));
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (!*piece)
      return std::unexpected(CodexError::invalid_stored_token(
          fmt::format("{} is missing chunk {} of {}", field_name(field), i, *count)));
    joined += **piece;
  }
  return std::optional<std::string>(std::move(joined));
}

CodexResult<void> CodexTokenStore::delete_field(CodexTokenField field) const {
  const std::string count_entry = count_key(key_, field);
  auto count = lenient_count(*store_, count_entry);
  if (!count) return std::unexpected(std::move(count.error()));
  // The count goes before the pieces: if a later removal fails, the field already reads as absent
  // instead of as missing a chunk.
  if (auto done = remove(*store_, count_entry); !done) return done;
  for (std::uint64_t i = 0; i < *count; ++i)
    if (auto done = remove(*store_, piece_key(key_, field, i)); !done) return done;
  return {};
}

CodexResult<std::optional<CodexTokens>> CodexTokenStore::load() const {
  std::lock_guard lock(token_lock());
  return load_unlocked();
}

CodexResult<std::optional<CodexTokens>> CodexTokenStore::load_unlocked() const {
  auto access = read_field(CodexTokenField::access_token);
  if (!access) return std::unexpected(std::move(access.error()));
  // The access token decides which form is read: without its count, the other fields are ignored
  // even if present.
  if (!*access) {
    auto legacy = get(*store_, key_);
    if (!legacy) return std::unexpected(std::move(legacy.error()));
    if (!*legacy) return std::optional<CodexTokens>();
    auto tokens = json::read_body<CodexTokens>(**legacy);
    if (!tokens) {
      json::Error e = std::move(tokens.error());
      // Clears the path so that the error text doesn't say where in the record the parsing failed.
      e.path.clear();
      return std::unexpected(CodexError::json(Error(e.to_string())));
    }
    return std::optional<CodexTokens>(std::move(*tokens));
  }
  CodexTokens tokens;
  tokens.access_token = std::move(**access);
  auto expires = read_field(CodexTokenField::expires_in);
  if (!expires) return std::unexpected(std::move(expires.error()));
  if (*expires) {
    auto seconds = parse_u64_decimal(**expires);
    if (!seconds)
      return std::unexpected(
          CodexError::invalid_stored_token(fmt::format("expires_in is not a u64: {}", seconds.error().message())));
    tokens.expires_in = *seconds;
  }
  // Each of these may be absent, which leaves its member empty; a damaged one still fails the
  // whole load.
  const std::pair<CodexTokenField, std::optional<std::string>*> rest[] = {
      {CodexTokenField::id_token, &tokens.id_token},
      {CodexTokenField::refresh_token, &tokens.refresh_token},
      {CodexTokenField::token_type, &tokens.token_type},
      {CodexTokenField::scope, &tokens.scope}};
  for (const auto& [field, member] : rest) {
    auto value = read_field(field);
    if (!value) return std::unexpected(std::move(value.error()));
    *member = std::move(*value);
  }
  return std::optional<CodexTokens>(std::move(tokens));
}

CodexResult<void> CodexTokenStore::save(const CodexTokens& tokens) const {
  std::lock_guard lock(token_lock());
  return save_unlocked(tokens);
}

CodexResult<void> CodexTokenStore::save_unlocked(const CodexTokens& tokens) const {
  UndoJournal journal(*store_);
  auto write_all = [&]() -> CodexResult<void> {
    for (CodexTokenField field : kSaveOrder) {
      std::optional<std::string> value;
      if (field == CodexTokenField::access_token)
        value = tokens.access_token;
      else if (field == CodexTokenField::expires_in)
        value = expires_text(tokens);
      else
        value = text_field(tokens, field);
      if (auto done = write_field(*store_, journal, key_, field, value); !done) return done;
    }
    // Goes through the journal like the fields, so a failure puts the older entry back too. Left
    // in place, it would be what `load` finds once the access token's count is gone.
    return journal.remove(key_);
  };
  auto written = write_all();
  if (!written) journal.roll_back();
  return written;
}

CodexResult<void> CodexTokenStore::clear() const {
  std::lock_guard lock(token_lock());
  // Removed before the fields: were it to outlast them, `load` would fall back to it and still
  // report a signed-in account.
  if (auto done = remove(*store_, key_); !done) return done;
  for (CodexTokenField field : kClearOrder)
    if (auto done = delete_field(field); !done) return done;
  return {};
}

// The lock is held while `exchange` runs, so `exchange` must not call load, save, clear or renew
// on any token store: it would deadlock.
CodexResult<CodexTokens> CodexTokenStore::renew(
    const CodexTokens& refused,
    const std::function<CodexResult<CodexTokens>(const CodexTokens& stored)>& exchange) const {
  std::lock_guard lock(token_lock());
  auto stored = load_unlocked();
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::unexpected(CodexError::missing_token());
  // Example: two callers are both refused with token A. The first exchanges it and saves B; the
  // second, having waited for the lock, finds B stored and returns it without a second exchange.
  if ((*stored)->access_token != refused.access_token) return std::move(**stored);
  auto renewed = exchange(**stored);
  // A failed exchange leaves the stored record untouched.
  if (!renewed) return renewed;
  if (auto done = save_unlocked(*renewed); !done) return std::unexpected(std::move(done.error()));
  return renewed;
}

}  // namespace velumi::ai
