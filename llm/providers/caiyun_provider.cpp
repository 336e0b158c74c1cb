/*
 * Sends one text to the Caiyun service and returns its translation. The target language is first
 * mapped to a service code, so an unsupported one fails before any request is made. The reply then
 * passes through checks in a fixed order: transport, HTTP status, JSON shape, the service's own
 * return code, and finally the presence of a translation. The JSON reader in the middle accepts a
 * translation given either as one string or as a list of strings.
 */
#include "llm/providers/caiyun_provider.h"

#include <limits>
#include <utility>
#include <variant>

#include "base/json/read.h"
#include "base/json/writer.h"
#include "base/text/unicode_trim.h"
#include "llm/providers/provider_exchange.h"
#include "runtime/http/status_reason.h"

namespace velumi::llm {
namespace {

constexpr std::string_view kUntaggedTarget = "data did not match any variant of untagged enum CaiyunTarget";

// Parallel to CAIYUN_LANGUAGES: the code at an index belongs to the language at the same index,
// such as "zh-Hant" and Traditional Chinese at 15. Add, remove or move entries in both tables
// together.
constexpr std::array<std::string_view, 17> kCaiyunCodes = {"zh", "en", "fr", "pt", "es", "ja", "tr", "ru", "ar",
                                                           "ko", "th", "it", "de", "vi", "id", "zh-Hant", "pl"};

// One translation or a list of them, told apart by the JSON value's kind.
using CaiyunTarget = std::variant<std::string, std::vector<std::string>>;

struct CaiyunResponse {
  std::int64_t rc = 0;
  std::optional<CaiyunTarget> target;
  std::optional<std::string> msg;
  std::optional<std::string> message;
  std::optional<std::string> error;
};

// Accepts only integers that fit an i64. A number in floating-point form is refused, even one with
// a whole value.
std::int64_t read_rc(json::Source& src) {
  if (src.peek() != json::Source::Kind::number) json::fail_type(src, "i64");
  const json::Number n = src.read_number();
  switch (n.form) {
    case json::Number::Form::i64: return n.i;
    case json::Number::Form::u64:
      // A value above 9223372036854775807 would turn negative in the cast below, so it is reported
      // as an error instead.
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        src.fail(fmt::format("invalid value: integer `{}`, expected i64", n.u));
      return static_cast<std::int64_t>(n.u);
    case json::Number::Form::f64: break;
  }
  src.fail(fmt::format("invalid type: floating point `{}`, expected i64", n.f));
  std::unreachable();
}

// The value is taken whole before its kind is examined, because either shape is allowed. One
// element that is not a string, as in ["a", 1], fails the whole list.
CaiyunTarget read_target(json::Source& src) {
  json::Value value = src.take_value();
  if (value.is_string()) return std::move(value.as_string());
  if (value.is_array()) {
    std::vector<std::string> texts;
    for (json::Value& element : value.as_array()) {
      if (!element.is_string()) src.fail(std::string(kUntaggedTarget));
      texts.push_back(std::move(element.as_string()));
    }
    return texts;
  }
  src.fail(std::string(kUntaggedTarget));
  // Reached only if `fail` returned, which it must not do: running into this line is undefined
  // behaviour.
  std::unreachable();
}

}  // namespace
}  // namespace velumi::llm

namespace velumi::json {

// This specialisation has to be declared before `translate` below reads a CaiyunResponse. The
// number passed to the callback is the position in `members`, so the switch cases must follow that
// order. A reply without "rc" leaves it at 0, which `translate` takes as success.
template <>
struct Reader<llm::CaiyunResponse> {
  static llm::CaiyunResponse read(Source& src) {
    static constexpr MemberSpec members[] = {{"rc", Presence::defaulted},
                                             {"target", Presence::optional_defaulted},
                                             {"msg", Presence::optional_defaulted},
                                             {"message", Presence::optional_defaulted},
                                             {"error", Presence::optional_defaulted}};
    llm::CaiyunResponse out;
    read_record(src, {"CaiyunResponse", members}, [&](std::size_t m) {
      switch (m) {
        case 0: out.rc = llm::read_rc(src); break;
        case 1: out.target = read_optional(src, [&] { return llm::read_target(src); }); break;
        case 2: out.msg = read_optional_string(src); break;
        case 3: out.message = read_optional_string(src); break;
        default: out.error = read_optional_string(src); break;
      }
    });
    return out;
  }
};

}  // namespace velumi::json

namespace velumi::llm {

const std::array<Language, 17> CAIYUN_LANGUAGES = {
    Language::simplified_chinese, Language::english, Language::french,     Language::portuguese,
    Language::spanish,            Language::japanese, Language::turkish,   Language::russian,
    Language::arabic,             Language::korean,  Language::thai,       Language::italian,
    Language::german,             Language::vietnamese, Language::indonesian, Language::traditional_chinese,
    Language::polish};

// A linear search; the index found in the language table picks the code from the parallel one.
std::optional<std::string_view> caiyun_target_code(Language language) {
  for (std::size_t i = 0; i < CAIYUN_LANGUAGES.size(); ++i)
    if (CAIYUN_LANGUAGES[i] == language) return kCaiyunCodes[i];
  return std::nullopt;
}

Result<std::unique_ptr<TranslationProvider>> CaiyunProvider::create(ProviderSettings settings) {
  return build<CaiyunProvider>(std::move(settings), "caiyun", &ProviderEndpoints::caiyun);
}

Result<std::string> CaiyunProvider::translate(std::string_view text, Language target, std::string_view,
                                              std::optional<std::string_view>,
                                              const sync::CancellationToken& cancel) const {
  const auto code = caiyun_target_code(target);
  if (!code) return fail("Caiyun does not support target language {}", target.tag());
  const std::string_view key = api_key_.view();
  std::string body;
  json::Writer w(body);
  w.begin_object().key("source").begin_array().string(text).end_array();
  // The source language is left to the service: for Japanese the type is "auto2ja". The text
  // travels as a list of one string, which is why a single translation is expected back.
  w.key("trans_type").string(fmt::format("auto2{}", *code)).key("request_id").string("velumi-caiyun");
  w.key("detect").boolean(true).key("media").string("text").end_object();

  auto request = runtime::HttpRequest::post_json(endpoint_ + "/v1/translator", std::move(body));
  request.headers.set("X-Authorization", fmt::format("token {}", key));
  auto reply = exchange(*client_, std::move(request), cancel);
  if (!reply) return fail(exchange_error(reply.error(), "Caiyun translate request", "Caiyun response body", key));
  const std::string status = runtime::status_with_reason(reply->status);
  if (reply->status < 200 || reply->status > 299) {
    // A 409 with a blank body would leave nothing to show after the colon, so it gets a fixed
    // explanation. A 409 that does carry text is reported like other failed statuses.
    if (reply->status == 409 && trim_unicode_whitespace(reply->text).empty())
      return fail("Caiyun API failed ({}): unsupported target language or translation direction", status);
    return fail("Caiyun API failed ({}): {}", status, failure_reply_text(reply->text, key));
  }
  auto parsed = json::read_body<CaiyunResponse>(reply->text);
  if (!parsed)
    return fail(redact(
        Error("Caiyun JSON parse: {}", quote_body(reply->text, key)).caused_by(parsed.error().to_string()), key));
  // A reply with a 2xx status can still report a failure through a nonzero rc, so this is checked
  // before the target is looked at.
  if (parsed->rc != 0) {
    // The first of msg, message and error that is present is chosen. When none is present, or the
    // chosen one is blank, the error quotes the whole reply body instead.
    const std::optional<std::string>& chosen = parsed->msg      ? parsed->msg
                                               : parsed->message ? parsed->message
                                                                 : parsed->error;
    const bool usable = chosen && !trim_unicode_whitespace(*chosen).empty();
    return fail("Caiyun API returned rc={}: {}", parsed->rc, quote_body(usable ? *chosen : reply->text, key));
  }
  // Covers both a missing and a null "target"; an empty list gets the same error below.
  if (!parsed->target) return fail("Caiyun returned no translations");
  if (auto* one = std::get_if<std::string>(&*parsed->target)) return std::move(*one);
  auto& list = std::get<std::vector<std::string>>(*parsed->target);
  if (list.empty()) return fail("Caiyun returned no translations");
  // Only one text was sent, so the first element is the answer and further ones are ignored.
  // Moving out is fine because `parsed` is local to this call.
  return std::move(list.front());
}

}  // namespace velumi::llm
