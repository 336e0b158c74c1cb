// Fuzz target: the replies of the outside services as the program reads
// them. The input's first line is a Content-Type (or any text), its second
// a secret, the rest a reply body, and its first byte also picks a count
// and a status:
//  - the body decoded by the Content-Type's charset is well-formed UTF-8,
//    the same from a view and from a moved string, and a UTF-8 body without
//    a byte-order mark and a charset stays as it is;
//  - the providers' reply records and the language-model reply walk read
//    it or fail, and no error they give (a failure reply's message
//    included) carries the secret (when it looks like a key: eight or more
//    letters, digits, "-" or "_");
//  - the tagged reply of a page gives one translation per block, each tag
//    found stands at a line's start;
//  - the account service's replies read or fail with a message, and the
//    account id claim of a token is read from its middle part alone.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ai/account_id.h"
#include "ai/codex_login_records.h"
#include "base/fuzz/lines.h"
#include "base/fuzz/require.h"
#include "base/text/utf8.h"
#include "llm/providers/provider_exchange.h"
#include "llm/providers/reply_records.h"
#include "llm/reply/tagged_reply.h"
#include "runtime/http/body_text.h"

namespace {

using velumi::fuzz::require;
using velumi::fuzz::take_line;

void check_charset(std::string_view content_type, std::string_view body) {
  const std::string text = velumi::runtime::decode_body_text(body, content_type);
  require(velumi::is_valid_utf8(text));
  require(velumi::runtime::decode_body_text(std::string(body), content_type) == text);
  const auto charset = velumi::runtime::content_type_charset(content_type);
  if (velumi::is_valid_utf8(body) && !body.starts_with("\xEF\xBB\xBF") && !body.starts_with("\xFE\xFF") &&
      !body.starts_with("\xFF\xFE") && !charset)
    require(text == body);
}

void check_provider_replies(std::string_view body, std::string_view secret, int status) {
  using velumi::llm::read_text_list;
  (void)read_text_list(body, {{"DeeplResponse", "translations"}, {"DeeplTranslation", "text"}});
  (void)read_text_list(body, {{"GoogleResponse", "data"}, {"GoogleData", "translations"},
                              {"GoogleTranslation", "translatedText"}});
  if (auto models = read_text_list(body, {{"ModelsResponse", "data"}, {"ModelEntry", "id"}}))
    for (const std::string& id : *models) require(body.size() >= id.size());

  // Keys as services give them: masking leaves short placeholders alone.
  const bool key_like = secret.size() >= 8 && std::ranges::all_of(secret, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  });
  if (!key_like) return;
  velumi::llm::ProviderReply reply{status, std::string(body)};
  auto text = velumi::llm::reply_text_at("OpenAI", reply, secret, {"choices", std::size_t{0}, "message", "content"},
                                         "no content");
  if (!text) require(text.error().to_string().find(secret) == std::string::npos);
  require(velumi::llm::quote_body(body, secret).find(secret) == std::string::npos);
  require(velumi::llm::failure_reply_text(body, secret).find(secret) == std::string::npos);
}

void check_tagged_reply(std::string_view reply, std::size_t count) {
  require(velumi::llm::translations_from_reply(reply, count).size() == count);
  if (auto tag = velumi::llm::find_reply_tag(reply)) {
    require(tag->length >= 3 && reply[tag->start] == '[' && reply[tag->start + tag->length - 1] == ']');
    std::size_t line = tag->start;
    while (line > 0 && (reply[line - 1] == ' ' || reply[line - 1] == '\t')) --line;
    require(line == 0 || reply[line - 1] == '\n');
  }
}

void check_account_replies(std::string_view body) {
  using namespace velumi::ai;
  (void)read_codex_reply<UserCodeResponse>(body);
  (void)read_codex_reply<TokenPollSuccessResponse>(body);
  (void)read_codex_reply<TokenRefreshResponse>(body);
  (void)read_codex_reply<CodexTokens>(body);
  if (auto exchanged = read_codex_reply<TokenExchangeResponse>(body)) {
    const CodexTokens tokens = CodexTokens::from_exchange(*exchanged);
    (void)account_id(tokens, "https://api.openai.com/auth");
  }
  // A claim read from a token: the same with other bytes in its first and
  // last parts.
  std::string_view token = body.substr(0, body.find_first_of(" \n"));
  if (auto id = account_id_from_jwt(token, "https://api.openai.com/auth")) {
    require(velumi::is_valid_utf8(*id));
    const std::size_t first = token.find('.'), last = token.rfind('.');
    const std::string other = "x" + std::string(token.substr(first, last + 1 - first)) + "y";
    require(account_id_from_jwt(other, "https://api.openai.com/auth") == id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view content_type = take_line(rest);
  const std::string_view secret = take_line(rest);
  const std::string_view body = rest;

  check_charset(content_type, body);
  check_provider_replies(body, secret, choice % 4 == 0 ? 429 : choice % 4 == 1 ? 500 : 200);
  check_tagged_reply(body, choice % 16);
  check_account_replies(body);
  return 0;
}
