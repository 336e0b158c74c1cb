/*
 * Turns a picture into a PNG data URL, and a result URL back into bytes. Loading tries the data
 * URL first and then checks scheme and transport, all before a request is built. During a fetch
 * the sink's callbacks fill the status, the body and a byte count, which are then judged together
 * with the result of stream(): a status may be known although the body broke off.
 */
#include "app/ai/codex_image_result.h"

#include "ai/codex_config.h"
#include "base/image/encode.h"
#include "base/text/base64.h"
#include "runtime/http/body_text.h"
#include "runtime/http/status_reason.h"
#include "runtime/http/url.h"

namespace velumi::app {
namespace {

constexpr std::string_view kDataImagePrefix = "data:image/";

}  // namespace

Result<std::string> image_to_png_data_url(const image::DecodedImage& decoded) {
  std::vector<std::uint8_t> png = VELUMI_TRY_VALUE(image::encode_png(decoded));
  return "data:image/png;base64," +
         encode_base64(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

Result<std::optional<std::string>> decode_data_image_url(std::string_view url) {
  if (!url.starts_with(kDataImagePrefix)) return std::optional<std::string>();
  const std::string_view rest = url.substr(kDataImagePrefix.size());
  const std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return fail("invalid data image URL");
  // The part before the comma is not examined, so the data is decoded as base64 whether or not the
  // header says so.
  auto bytes = decode_base64(rest.substr(comma + 1));
  if (!bytes)
    return fail(Error("failed to decode data image URL")
                    .caused_by("the data is not standard base64 with its \"=\" padding"));
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::string> load_generated_image_bytes(const ai::CodexClient& client, const std::string& url,
                                               const sync::CancellationToken& cancel) {
  if (auto data = VELUMI_TRY_VALUE(decode_data_image_url(url))) return std::move(*data);
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return fail("unsupported Codex image result URL: {}", url);
  // The address comes from the service's reply: only encrypted transport,
  // or a test's service on this machine, is used.
  if (!ai::is_secure_service_url(url))
    return fail("refused to fetch Codex image result `{}`: the address must use https", runtime::display_url(url));

  runtime::HttpRequest request = runtime::HttpRequest::get(url);
  request.follow_redirects = false;
  request.total_timeout = client.config().image_timeout;
  request.cancel = cancel;
  int status = 0;
  std::string content_type;
  std::string body;
  std::size_t body_bytes = 0;
  runtime::BodySink sink{
      .on_head = [&](const runtime::HttpResponseHead& head) -> Result<void> {
        status = head.status;
        content_type = std::string(head.headers.get("Content-Type").value_or(""));
        return {};
      },
      .on_data = [&](std::string_view chunk) -> Result<void> {
        // Counts everything received, even what is not kept, so that the later quote can tell how
        // long a cut body was.
        body_bytes += chunk.size();
        const bool ok = status >= 200 && status <= 299;
        // An error body is kept far past what is quoted, so that it is masked
        // before it is cut.
        const std::size_t keep = ok ? kMaxCodexResultBytes : ai::kMaxReplyBytes;
        // A picture over the limit fails the fetch, as half of it is of no use, whereas an error
        // body is merely cut.
        if (ok && body_bytes > keep)
          return fail("the Codex image result is larger than {} bytes", kMaxCodexResultBytes);
        if (body.size() < keep) body.append(chunk.substr(0, keep - body.size()));
        return {};
      }};
  auto head = client.web_client().stream(request, sink);
  // Asked first, so that a cancelled fetch reads "cancelled" whatever error the broken transfer
  // gave.
  if (!head && cancel.is_cancelled()) return fail("cancelled");
  const bool ok = status >= 200 && status <= 299;
  // A status of 0 means that no head arrived. In that case, or when a successful reply broke off,
  // the transport's error is the one to report.
  if (!head && (ok || status == 0)) return fail(std::move(head.error().error));
  if (ok) return body;
  // An error reply whose body broke off still names its status.
  if (!head) {
    body.clear();
    body_bytes = 0;
  }
  std::optional<std::string_view> type;
  if (!content_type.empty()) type = content_type;
  // Masked before it is cut, so that a token across the cut goes whole.
  const std::size_t cut_from = body_bytes > body.size() ? body_bytes : 0;
  std::string text = client.account_secrets().apply(runtime::decode_body_text(body, type));
  return fail("failed to fetch Codex image result ({}): {}", runtime::status_with_reason(status),
              ai::quote_reply_body(text, cut_from));
}

}  // namespace velumi::app
