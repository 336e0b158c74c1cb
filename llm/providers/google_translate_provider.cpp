/*
 * Translates text through Google Cloud Translation and returns the first result. `create` uses the
 * shared `build` to store the key, client and origin. `translate` posts one JSON request, then
 * checks for a failed exchange, a status outside 200 to 299, an unreadable reply and an empty
 * list, in that order.
 */
#include "llm/providers/google_translate_provider.h"

#include "base/json/writer.h"
#include "llm/providers/provider_exchange.h"
#include "llm/providers/reply_records.h"
#include "runtime/http/status_reason.h"

namespace velumi::llm {

Result<std::unique_ptr<TranslationProvider>> GoogleTranslateProvider::create(ProviderSettings settings) {
  return build<GoogleTranslateProvider>(std::move(settings), "google-translate", &ProviderEndpoints::google_translate);
}

Result<std::string> GoogleTranslateProvider::translate(std::string_view text, Language target, std::string_view,
                                                       std::optional<std::string_view>,
                                                       const sync::CancellationToken& cancel) const {
  // A view into the provider's own key, used both for the address and for the error helpers below.
  const std::string_view key = api_key_.view();
  std::string body;
  json::Writer w(body);
  // `q` is a list with one entry, so one translation is expected back. The format is set to plain
  // text because the service otherwise treats the input as HTML.
  w.begin_object().key("q").begin_array().string(text).end_array();
  w.key("target").string(target.tag()).key("format").string("text").end_object();

  auto request = runtime::HttpRequest::post_json(
      fmt::format("{}/language/translate/v2?key={}", endpoint_, runtime::percent_encode(key)), std::move(body));
  auto reply = exchange(*client_, std::move(request), cancel);
  if (!reply) return fail(exchange_error(reply.error(), "Google Translate request", "Google response body", key));
  if (reply->status < 200 || reply->status > 299)
    return fail("Google Translate API failed ({}): {}", runtime::status_with_reason(reply->status),
                failure_reply_text(reply->text, key));
  // The names in quotes label the records; the walk goes from `data` to `translations` and gathers
  // the `translatedText` of its entries.
  auto parsed = read_text_list(
      reply->text, {{"GoogleResponse", "data"}, {"GoogleData", "translations"}, {"GoogleTranslation", "translatedText"}});
  if (!parsed)
    return fail(redact(
        Error("Google JSON parse: {}", quote_body(reply->text, key)).caused_by(parsed.error().to_string()), key));
  // Guards the `front()` below, which needs at least one entry.
  if (parsed->empty()) return fail("Google returned no translations");
  return std::move(parsed->front());
}

}  // namespace velumi::llm
