/*
 * Turns a reply body into UTF-8 whatever encoding it came in. `decode_body_text` first asks
 * `labelled_utf8` whether mark and label leave the bytes as UTF-8; if so, and they are well
 * formed, they are returned unconverted. Otherwise `convert` runs them through a pair of ICU
 * converters, picked by byte-order mark, then by the charset that `content_type_charset` reads,
 * then as UTF-8. No mutable state is shared: each conversion opens and closes its own converters.
 */
#include "runtime/http/body_text.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <cctype>
#include <memory>

#include "base/text/utf8.h"

namespace velumi::runtime {
namespace {

struct ConverterDeleter {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Decodes `bytes` in `charset` to UTF-8 through ICU, U+FFFD for what does
// not decode; nullopt when ICU does not know the charset.
std::optional<std::string> convert(std::string_view bytes, const char* charset) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterDeleter> from(ucnv_open(charset, &status));
  if (U_FAILURE(status)) return std::nullopt;
  std::unique_ptr<UConverter, ConverterDeleter> to(ucnv_open("UTF-8", &status));
  if (U_FAILURE(status)) return std::nullopt;
  // Substitute with U+FFFD rather than ICU's default substitution character.
  static const UChar kReplacement[] = {0xFFFD};
  ucnv_setSubstString(to.get(), kReplacement, 1, &status);
  // ICU calls return at once when handed a failed status, so it is cleared here; otherwise the
  // outcome of the call above would decide whether the callback is set.
  status = U_ZERO_ERROR;
  ucnv_setToUCallBack(from.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;

  std::string out;
  // One byte can become U+FFFD, three bytes in UTF-8, so 10 source bytes start with 46 bytes of
  // room; the loop doubles the buffer if that is not enough.
  out.resize(bytes.size() * 3 + 16);
  char* target = out.data();
  const char* source = bytes.data();
  // Holds UTF-16 between the two converters. Its read and write pointers live outside the loop and
  // the reset argument is false, so units left over from a full target are written on the next
  // round, not lost.
  std::u16string pivot(1024, u'\0');
  UChar* pivot_source = reinterpret_cast<UChar*>(pivot.data());
  UChar* pivot_target = pivot_source;
  for (;;) {
    status = U_ZERO_ERROR;
    ucnv_convertEx(to.get(), from.get(), &target, out.data() + out.size(), &source, bytes.data() + bytes.size(),
                   reinterpret_cast<UChar*>(pivot.data()), &pivot_source, &pivot_target,
                   reinterpret_cast<UChar*>(pivot.data()) + pivot.size(), false, true, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // `resize` may move the buffer, so the position is kept as an offset and the pointer rebuilt
      // from it.
      std::size_t used = static_cast<std::size_t>(target - out.data());
      out.resize(out.size() * 2);
      target = out.data() + used;
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    break;
  }
  out.resize(static_cast<std::size_t>(target - out.data()));
  return out;
}

}  // namespace

// Goes through the parts after each ';' and takes the first one named charset, so `text/html;
// Charset="ISO-8859-1"` gives ISO-8859-1. A charset with an empty value ends the search with
// nullopt.
std::optional<std::string> content_type_charset(std::string_view content_type) {
  std::size_t at = 0;
  while ((at = content_type.find(';', at)) != std::string_view::npos) {
    ++at;
    std::string_view param = content_type.substr(at);
    param = param.substr(0, param.find(';'));
    while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
    auto equals = param.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = param.substr(0, equals);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (lower(name) != "charset") continue;
    std::string_view value = param.substr(equals + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

namespace {

// True when the body is UTF-8 text by its mark or label: no byte-order mark,
// and a charset that names UTF-8 or that ICU does not know.
bool labelled_utf8(std::string_view body, std::optional<std::string_view> content_type) {
  // A marked body must go on to the branches of `decode_body_text` even when it is valid UTF-8,
  // since they cut the mark off.
  if (body.starts_with("\xEF\xBB\xBF") || body.starts_with("\xFF\xFE") || body.starts_with("\xFE\xFF")) return false;
  if (!content_type) return true;
  auto charset = content_type_charset(*content_type);
  if (!charset) return true;
  const std::string name = lower(*charset);
  if (name == "utf-8" || name == "utf8") return true;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterDeleter> known(ucnv_open(charset->c_str(), &status));
  return U_FAILURE(status);
}

}  // namespace

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
  // Well-formed UTF-8 needs no conversion: the common case, without ICU's
  // three-bytes-per-byte output buffer.
  if (labelled_utf8(body, content_type) && is_valid_utf8(body)) return std::string(body);
  // A byte-order mark decides over any label, and is not part of the text.
  if (body.starts_with("\xEF\xBB\xBF")) return *convert(body.substr(3), "UTF-8");
  if (body.starts_with("\xFF\xFE")) return *convert(body.substr(2), "UTF-16LE");
  if (body.starts_with("\xFE\xFF")) return *convert(body.substr(2), "UTF-16BE");
  if (content_type)
    if (auto charset = content_type_charset(*content_type))
      if (auto text = convert(body, charset->c_str())) return *text;
  return *convert(body, "UTF-8");
}

// Makes the UTF-8 test itself, before handing over to the other overload, so that a valid body is
// moved out and not copied.
std::string decode_body_text(std::string&& body, std::optional<std::string_view> content_type) {
  if (labelled_utf8(body, content_type) && is_valid_utf8(body)) return std::move(body);
  return decode_body_text(std::string_view(body), content_type);
}

}  // namespace velumi::runtime
