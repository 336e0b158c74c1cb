#include "llm/providers/deepl_provider.h"

#include "base/json/read.h"
#include "base/text/unicode_trim.h"
#include "llm/providers/provider_catalog.h"
#include "llm/providers/provider_exchange.h"
#include "runtime/http/status_reason.h"

namespace velumi::llm {
namespace {

// By language index; Filipino, Khmer, Burmese, Persian and Mongolian are
// asked for in English, Tibetan, Uyghur and Cantonese in Chinese.
constexpr std::array<std::string_view, Language::count> kDeeplCodes = {
    "ZH-HANS", "EN-US", "FR", "PT-PT", "PT-BR", "ES", "JA", "TR", "RU", "AR", "KO", "TH", "IT", "DE",
    "VI", "MS", "ID", "EN-US", "HI", "ZH-HANT", "PL", "CS", "NL", "EN-US", "EN-US", "EN-US", "GU", "UR",
    "TE", "MR", "HE", "BN", "BG", "TA", "UK", "ZH", "KK", "EN-US", "ZH", "ZH", "BE", "HU"};

struct DeeplTranslation {
  std::string text;
};
struct DeeplResponse {
  std::vector<DeeplTranslation> translations;
};

}  // namespace
}  // namespace velumi::llm

namespace velumi::json {

template <>
struct Reader<llm::DeeplTranslation> {
  static llm::DeeplTranslation read(Source& src) {
    static constexpr MemberSpec members[] = {{"text", Presence::required}};
    llm::DeeplTranslation out;
    read_record(src, {"DeeplTranslation", members}, [&](std::size_t) { out.text = read_string(src); });
    return out;
  }
};

template <>
struct Reader<llm::DeeplResponse> {
  static llm::DeeplResponse read(Source& src) {
    static constexpr MemberSpec members[] = {{"translations", Presence::required}};
    llm::DeeplResponse out;
    read_record(src, {"DeeplResponse", members}, [&](std::size_t) {
      out.translations.clear();
      read_list(src, [&](std::size_t) { out.translations.push_back(Reader<llm::DeeplTranslation>::read(src)); });
    });
    return out;
  }
};

}  // namespace velumi::json

namespace velumi::llm {

std::string_view deepl_target_code(Language language) { return kDeeplCodes[language.index()]; }

Result<std::unique_ptr<TranslationProvider>> DeeplProvider::create(ProviderSettings settings) {
  auto provider = std::make_unique<DeeplProvider>();
  provider->api_key_ = VELUMI_TRY_VALUE(required_api_key(settings.api_key, "deepl"));
  provider->base_url_ = std::move(settings.base_url);
  provider->client_ = std::move(settings.client);
  provider->free_endpoint_ = std::move(settings.endpoints.deepl_free);
  provider->pro_endpoint_ = std::move(settings.endpoints.deepl_pro);
  return provider;
}

Result<std::string> DeeplProvider::translate(std::string_view text, Language target, std::string_view,
                                             std::optional<std::string_view>,
                                             const sync::CancellationToken& cancel) const {
  const std::string_view key = api_key_.view();
  std::string base;
  if (base_url_ && !trim_unicode_whitespace(*base_url_).empty()) {
    std::string_view trimmed = trim_unicode_whitespace(*base_url_);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    base = std::string(trimmed);
  } else {
    base = trim_unicode_whitespace(key).ends_with(":fx") ? free_endpoint_ : pro_endpoint_;
  }
  auto request =
      runtime::HttpRequest::post_form(base + "/v2/translate", {{"text", std::string(text)},
                                                               {"target_lang", std::string(deepl_target_code(target))}});
  request.headers.set("Authorization", fmt::format("DeepL-Auth-Key {}", key));

  auto reply = exchange(*client_, std::move(request), cancel);
  if (!reply) {
    const bool body = reply.error().stage == ExchangeFailure::Stage::body;
    return fail(redact(Error(body ? "DeepL response body" : "DeepL translate request").caused_by(reply.error().error), key));
  }
  if (reply->status < 200 || reply->status > 299)
    return fail("DeepL API failed ({}): {}", runtime::status_with_reason(reply->status), quote_body(reply->text, key));
  auto parsed = json::read_body<DeeplResponse>(reply->text);
  if (!parsed)
    return fail(redact(Error("DeepL JSON parse (body was: {} bytes)", reply->text.size()).caused_by(parsed.error().to_string()),
                       key));
  if (parsed->translations.empty()) return fail("DeepL returned no translations");
  return std::move(parsed->translations.front().text);
}

}  // namespace velumi::llm
