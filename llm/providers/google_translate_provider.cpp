#include "llm/providers/google_translate_provider.h"

#include "base/json/read.h"
#include "base/json/writer.h"
#include "llm/providers/provider_catalog.h"
#include "llm/providers/provider_exchange.h"
#include "runtime/http/status_reason.h"

namespace velumi::llm {
namespace {

struct GoogleTranslation {
  std::string translated_text;
};
struct GoogleData {
  std::vector<GoogleTranslation> translations;
};
struct GoogleResponse {
  GoogleData data;
};

}  // namespace
}  // namespace velumi::llm

namespace velumi::json {

template <>
struct Reader<llm::GoogleTranslation> {
  static llm::GoogleTranslation read(Source& src) {
    static constexpr MemberSpec members[] = {{"translatedText", Presence::required}};
    llm::GoogleTranslation out;
    read_record(src, {"GoogleTranslation", members}, [&](std::size_t) { out.translated_text = read_string(src); });
    return out;
  }
};

template <>
struct Reader<llm::GoogleData> {
  static llm::GoogleData read(Source& src) {
    static constexpr MemberSpec members[] = {{"translations", Presence::required}};
    llm::GoogleData out;
    read_record(src, {"GoogleData", members}, [&](std::size_t) {
      out.translations.clear();
      read_list(src, [&](std::size_t) { out.translations.push_back(Reader<llm::GoogleTranslation>::read(src)); });
    });
    return out;
  }
};

template <>
struct Reader<llm::GoogleResponse> {
  static llm::GoogleResponse read(Source& src) {
    static constexpr MemberSpec members[] = {{"data", Presence::required}};
    llm::GoogleResponse out;
    read_record(src, {"GoogleResponse", members}, [&](std::size_t) { out.data = Reader<llm::GoogleData>::read(src); });
    return out;
  }
};

}  // namespace velumi::json

namespace velumi::llm {

Result<std::unique_ptr<TranslationProvider>> GoogleTranslateProvider::create(ProviderSettings settings) {
  auto provider = std::make_unique<GoogleTranslateProvider>();
  provider->api_key_ = VELUMI_TRY_VALUE(required_api_key(settings.api_key, "google-translate"));
  provider->client_ = std::move(settings.client);
  provider->endpoint_ = std::move(settings.endpoints.google_translate);
  return provider;
}

Result<std::string> GoogleTranslateProvider::translate(std::string_view text, Language target, std::string_view,
                                                       std::optional<std::string_view>,
                                                       const sync::CancellationToken& cancel) const {
  const std::string_view key = api_key_.view();
  std::string body;
  json::Writer w(body);
  w.begin_object().key("q").begin_array().string(text).end_array();
  w.key("target").string(target.tag()).key("format").string("text").end_object();

  auto request = runtime::HttpRequest::post_json(
      fmt::format("{}/language/translate/v2?key={}", endpoint_, percent_encode(key)), std::move(body));
  auto reply = exchange(*client_, std::move(request), cancel);
  if (!reply) {
    const bool after_head = reply.error().stage == ExchangeFailure::Stage::body;
    return fail(redact(
        Error(after_head ? "Google response body" : "Google Translate request").caused_by(reply.error().error), key));
  }
  if (reply->status < 200 || reply->status > 299)
    return fail("Google Translate API failed ({}): {}", runtime::status_with_reason(reply->status),
                quote_body(reply->text, key));
  auto parsed = json::read_body<GoogleResponse>(reply->text);
  if (!parsed)
    return fail(redact(
        Error("Google JSON parse: {}", quote_body(reply->text, key)).caused_by(parsed.error().to_string()), key));
  auto& translations = parsed->data.translations;
  if (translations.empty()) return fail("Google returned no translations");
  return std::move(translations.front().translated_text);
}

}  // namespace velumi::llm
