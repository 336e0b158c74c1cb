/*
 * Translates text with DeepL and picks the server for each call. `create` stores the pro origin as
 * `endpoint_`, with the free origin and the optional base URL beside it. `translate` chooses among
 * the three, posts a form and takes the first translation from the reply. Transport failures,
 * error statuses and unreadable replies each end in their own error, with the key handed to the
 * error helpers.
 */
#include "llm/providers/deepl_provider.h"

#include "base/text/unicode_trim.h"
#include "llm/providers/provider_exchange.h"
#include "llm/providers/reply_records.h"
#include "runtime/http/status_reason.h"

namespace velumi::llm {
namespace {

// By language index; Filipino, Khmer, Burmese, Persian and Mongolian are
// asked for in English, Tibetan, Uyghur and Cantonese in Chinese.
constexpr std::array<std::string_view, Language::count> kDeeplCodes = {
    "ZH-HANS", "EN-US", "FR", "PT-PT", "PT-BR", "ES", "JA", "TR", "RU", "AR", "KO", "TH", "IT", "DE",
    "VI", "MS", "ID", "EN-US", "HI", "ZH-HANT", "PL", "CS", "NL", "EN-US", "EN-US", "EN-US", "GU", "UR",
    "TE", "MR", "HE", "BN", "BG", "TA", "UK", "ZH", "KK", "EN-US", "ZH", "ZH", "BE", "HU"};

}  // namespace


// The table is indexed by `Language::index()`, so its entries must stay in the order of the
// languages; a new language needs its code at the same position.
std::string_view deepl_target_code(Language language) { return kDeeplCodes[language.index()]; }

Result<std::unique_ptr<TranslationProvider>> DeeplProvider::create(ProviderSettings settings) {
  // `build` is not used because this provider has two more fields to fill after the shared ones.
  auto provider = std::make_unique<DeeplProvider>();
  VELUMI_TRY(provider->take_settings(settings, "deepl", std::move(settings.endpoints.deepl_pro)));
  provider->base_url_ = std::move(settings.base_url);
  provider->free_endpoint_ = std::move(settings.endpoints.deepl_free);
  return provider;
}

Result<std::string> DeeplProvider::translate(std::string_view text, Language target, std::string_view,
                                             std::optional<std::string_view>,
                                             const sync::CancellationToken& cancel) const {
  const std::string_view key = api_key_.view();
  std::string base;
  // A configured base URL wins over the key's suffix; a blank one counts as not configured.
  if (base_url_ && !trim_unicode_whitespace(*base_url_).empty()) {
    std::string_view trimmed = trim_unicode_whitespace(*base_url_);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    // The trailing slashes are gone because the path appended below starts with one: `proxy//`
    // becomes `proxy`, then `proxy/v2/translate`.
    base = std::string(trimmed);
  } else {
    // DeepL's free keys end in ":fx", so `abc:fx` goes to the free origin and `abc` to the pro
    // one.
    base = trim_unicode_whitespace(key).ends_with(":fx") ? free_endpoint_ : endpoint_;
  }
  auto request =
      runtime::HttpRequest::post_form(base + "/v2/translate", {{"text", std::string(text)},
                                                               {"target_lang", std::string(deepl_target_code(target))}});
  request.headers.set("Authorization", fmt::format("DeepL-Auth-Key {}", key));

  auto reply = exchange(*client_, std::move(request), cancel);
  if (!reply) return fail(exchange_error(reply.error(), "DeepL translate request", "DeepL response body", key));
  // The status is tested before parsing, because an error reply need not have the shape read
  // below.
  if (reply->status < 200 || reply->status > 299)
    return fail("DeepL API failed ({}): {}", runtime::status_with_reason(reply->status), failure_reply_text(reply->text, key));
  auto parsed = read_text_list(reply->text, {{"DeeplResponse", "translations"}, {"DeeplTranslation", "text"}});
  if (!parsed)
    return fail(redact(Error("DeepL JSON parse (body was: {} bytes)", reply->text.size()).caused_by(parsed.error().to_string()),
                       key));
  // A well-formed reply with an empty list parses without error, so it is caught here, before
  // `front()` would read from an empty vector.
  if (parsed->empty()) return fail("DeepL returned no translations");
  return std::move(parsed->front());
}

}  // namespace velumi::llm
