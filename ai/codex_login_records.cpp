/*
 * Writes the login requests as JSON or as a form, reads the replies from a JSON source, and builds
 * the token record the account keeps. That record starts from the code exchange reply and later
 * has refresh replies laid over it. The three token records share one reader, which differs by
 * whether the access token must be there and by how it is stored. Readers report bad input through
 * the source's fail, and the code after such a call counts on it not returning.
 */
#include "ai/codex_login_records.h"

#include <utility>

#include "base/json/writer.h"
#include "base/text/decimal.h"
#include "base/text/unicode_trim.h"
#include "runtime/http/http_client.h"

namespace velumi::ai {

namespace {

constexpr std::string_view untagged_interval = "data did not match any variant of untagged enum Interval";


}  // namespace

// The number 5 and the string " 5 " both give 5. A negative or fractional number is refused, as is
// any other kind of value.
std::uint64_t read_interval(json::Source& src) {
  switch (src.peek()) {
    case json::Source::Kind::number: {
      const json::Number n = src.read_number();
      if (n.form != json::Number::Form::u64) src.fail(std::string(untagged_interval));
      return n.u;
    }
    case json::Source::Kind::string: break;
    default: {
      // The whole value is taken in first, so the position follows it.
      const auto kind = src.peek();
      // describe_found is called for taking in the remaining simple values; its description is
      // dropped in favour of the fixed text.
      if (kind == json::Source::Kind::array || kind == json::Source::Kind::object)
        src.skip_value();
      else
        json::describe_found(src);
      src.fail(std::string(untagged_interval));
    }
  }
  // A string that is not a decimal number fails with the parser's own message, not with the text
  // used for a wrong kind.
  auto value = parse_u64_decimal(trim_unicode_whitespace(src.read_string()));
  if (!value) src.fail(value.error().message());
  return *value;
}

std::string form_encode(std::string_view text) { return runtime::form_urlencode(text); }

std::string to_json(const UserCodeRequest& request) {
  std::string out;
  // The writer appends to out as its methods are called, so the members appear in call order and
  // the text is complete only after the last end call.
  json::Writer w(out);
  w.begin_object().key("client_id").string(request.client_id).end_object();
  return out;
}

std::string to_json(const TokenPollRequest& request) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("device_auth_id").string(request.device_auth_id);
  w.key("user_code").string(request.user_code);
  w.end_object();
  return out;
}

std::string to_json(const TokenRefreshRequest& request) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("client_id").string(request.client_id);
  // The grant type is fixed by the kind of request, so the record has no field for it.
  w.key("grant_type").string("refresh_token");
  w.key("refresh_token").string(request.refresh_token);
  w.end_object();
  return out;
}

std::string to_form(const TokenExchangeForm& form) {
  // All trailing slashes go, so that the path joins with exactly one: a base ending in "/auth//"
  // gives "/auth/deviceauth/callback".
  std::string_view base = form.authorization_base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const std::string redirect_uri = std::string(base) + "/deviceauth/callback";
  // The pairs are views into form and redirect_uri, so both must outlive the loop below. Passing a
  // temporary string here would leave a dangling view.
  const std::pair<std::string_view, std::string_view> pairs[] = {{"grant_type", "authorization_code"},
                                                                 {"code", form.code},
                                                                 {"redirect_uri", redirect_uri},
                                                                 {"client_id", form.client_id},
                                                                 {"code_verifier", form.code_verifier}};
  std::string out;
  for (const auto& [name, value] : pairs) {
    // The text is empty only before the first pair, so no separator leads or trails.
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    // Encoding keeps a '&' or '=' inside a value from ending it early; the slashes of the redirect
    // become %2F.
    out += form_encode(value);
  }
  return out;
}

CodexTokens CodexTokens::from_exchange(TokenExchangeResponse reply) {
  // The values are matched by position, so they must follow the member order of CodexTokens.
  // Several neighbours share one type, and swapping them would still compile.
  return CodexTokens{std::move(reply.id_token),   std::move(reply.access_token), std::move(reply.refresh_token),
                     std::move(reply.token_type), reply.expires_in,              std::move(reply.scope)};
}

CodexTokens CodexTokens::merge_refresh(TokenRefreshResponse reply) const {
  // Works on a copy, so the stored tokens stay as they were. If the reply holds only an access
  // token "B" and the stored refresh token is "A", the result has "B" and still "A"; an empty
  // reply gives an equal copy.
  CodexTokens out = *this;
  if (reply.id_token) out.id_token = std::move(reply.id_token);
  // Unwrapped because the stored access token is a plain string, while the other members are
  // optional on both sides. The test is for presence, so an empty string in the reply would also
  // replace the stored one.
  if (reply.access_token) out.access_token = std::move(*reply.access_token);
  if (reply.refresh_token) out.refresh_token = std::move(reply.refresh_token);
  if (reply.token_type) out.token_type = std::move(reply.token_type);
  if (reply.expires_in) out.expires_in = reply.expires_in;
  if (reply.scope) out.scope = std::move(reply.scope);
  return out;
}

CodexImageRequest CodexImageRequest::create(std::string prompt, std::string model) {
  // Positional again: the three empty values are the input image, size and action. responses_body
  // settles a missing action when it builds the body.
  return CodexImageRequest{std::move(prompt), std::move(model), "Generate or edit the requested image.", "high",
                           std::nullopt,      std::nullopt,     std::nullopt};
}

CodexImageRequest CodexImageRequest::with_source_image(std::string image_url) && {
  input_image = InputImage{std::move(image_url), "high"};
  // Within the method *this is an lvalue even though the call needs an rvalue, so without the move
  // the strings would be copied.
  return std::move(*this);
}

}  // namespace velumi::ai

namespace velumi::json {

using namespace velumi::ai;

namespace {

std::optional<std::uint64_t> optional_u64(Source& src) {
  return read_optional(src, [&] { return read_u64(src); });
}

// The six token members; `access_required` for the exchange reply.
template <class T>
T read_tokens(Source& src, std::string_view record, bool access_required) {
  // The callback gets an index into this table, so its order must match the case numbers below.
  // The table is built on each call because one presence depends on the argument.
  const MemberSpec members[] = {{"id_token", Presence::optional},
                                {"access_token", access_required ? Presence::required : Presence::optional},
                                {"refresh_token", Presence::optional},
                                {"token_type", Presence::optional},
                                {"expires_in", Presence::optional},
                                {"scope", Presence::optional}};
  T out{};
  read_record(src, {record, members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.id_token = read_optional_string(src); break;
      case 1:
        // Chosen at compile time because the member's type differs: a plain string in two records,
        // an optional in the refresh reply. An ordinary if would compile both branches for each
        // record, and an optional cannot be assigned to a plain string.
        if constexpr (!std::is_same_v<T, TokenRefreshResponse>)
          out.access_token = read_string(src);
        else
          out.access_token = read_optional_string(src);
        break;
      case 2: out.refresh_token = read_optional_string(src); break;
      case 3: out.token_type = read_optional_string(src); break;
      case 4: out.expires_in = optional_u64(src); break;
      case 5: out.scope = read_optional_string(src); break;
    }
  });
  return out;
}

}  // namespace

UserCodeResponse Reader<UserCodeResponse>::read(Source& src) {
  // The interval starts at 5 from the record's own initialiser, and that value stays when the
  // reply leaves it out.
  UserCodeResponse out;
  // Peeking leaves the value in place for read_record. Positions carry no names, so the second
  // spelling of the user code has no entry in this table.
  if (src.peek() != Source::Kind::object) {
    // The positional form: the interval may be left off.
    static constexpr MemberSpec members[] = {
        {"device_auth_id", Presence::required}, {"user_code", Presence::required}, {"interval", Presence::defaulted}};
    read_record(src, {"UserCodeResponse", members}, [&](std::size_t m) {
      switch (m) {
        case 0: out.device_auth_id = read_string(src); break;
        case 1: out.user_code = read_string(src); break;
        case 2: out.interval = read_interval(src); break;
      }
    });
    return out;
  }
  // "user_code" and "usercode" fill one member.
  static constexpr MemberSpec members[] = {{"device_auth_id", Presence::required},
                                           {"user_code", Presence::optional_defaulted},
                                           {"interval", Presence::defaulted},
                                           {"usercode", Presence::optional_defaulted}};
  // Neither spelling can be marked required on its own, as the other may stand in for it. This
  // flag enforces the rule for the pair: exactly one of them.
  bool user_code_seen = false;
  read_record(src, {"UserCodeResponse", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.device_auth_id = read_string(src); break;
      case 2: out.interval = read_interval(src); break;
      // Takes both index 1 and index 3. A reply with "user_code" and "usercode" fails at the
      // second one, even if the values are equal.
      default:
        if (user_code_seen) src.fail("duplicate field `user_code`");
        user_code_seen = true;
        out.user_code = read_string(src);
        break;
    }
  });
  // Can be judged only after the whole object is read, since either spelling may come last.
  if (!user_code_seen) src.fail("missing field `user_code`");
  return out;
}

TokenPollSuccessResponse Reader<TokenPollSuccessResponse>::read(Source& src) {
  static constexpr MemberSpec members[] = {{"authorization_code", Presence::required},
                                           {"code_challenge", Presence::required},
                                           {"code_verifier", Presence::required}};
  TokenPollSuccessResponse out;
  read_record(src, {"TokenPollSuccessResponse", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.authorization_code = read_string(src); break;
      case 1: out.code_challenge = read_string(src); break;
      case 2: out.code_verifier = read_string(src); break;
    }
  });
  return out;
}

TokenExchangeResponse Reader<TokenExchangeResponse>::read(Source& src) {
  return read_tokens<TokenExchangeResponse>(src, "TokenExchangeResponse", true);
}

TokenRefreshResponse Reader<TokenRefreshResponse>::read(Source& src) {
  // With nothing required, {} reads as a reply with no values, and merge_refresh then changes
  // nothing.
  return read_tokens<TokenRefreshResponse>(src, "TokenRefreshResponse", false);
}

CodexTokens Reader<CodexTokens>::read(Source& src) {
  return read_tokens<CodexTokens>(src, "CodexTokens", true);
}

}  // namespace velumi::json
