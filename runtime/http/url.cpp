/*
 * Takes addresses apart and puts them together again with libcurl's URL parser. Each public
 * function parses its text into a handle of its own, reads or changes components there and returns
 * plain strings, so no libcurl memory leaves here. An address that does not parse gives a
 * shortened text, an error, none or false, depending on the function.
 */
#include "runtime/http/url.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

namespace velumi::runtime {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Null when the text does not parse; with no flags set, libcurl does not guess a missing scheme.
UrlHandle parse(std::string_view text) {
  UrlHandle url(curl_url());
  if (!url) return nullptr;
  std::string owned(text);
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return nullptr;
  return url;
}

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK) return std::nullopt;
  // libcurl allocated `value`, so it is copied and then released with `curl_free`.
  std::string text(value);
  curl_free(value);
  return text;
}

}  // namespace

std::string display_url(std::string_view url) {
  if (UrlHandle parsed = parse(url)) {
    // Setting a component to null removes it, so "u:p@h/x?k=1#f" after the scheme is shown as
    // "h/x".
    curl_url_set(parsed.get(), CURLUPART_QUERY, nullptr, 0);
    curl_url_set(parsed.get(), CURLUPART_FRAGMENT, nullptr, 0);
    curl_url_set(parsed.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0);
    if (auto text = part(parsed.get(), CURLUPART_URL)) return *text;
  }
  return std::string(url.substr(0, url.find_first_of("?#")));
}

// A relative target replaces the last path segment: "c" against the path "/a/b" gives "/a/c".
Result<std::string> resolve_url(std::string_view base, std::string_view location) {
  UrlHandle url = parse(base);
  if (!url) return fail("invalid address `{}`", display_url(base));
  std::string owned(location);
  // Setting a URL on a handle that holds one resolves it relative to that.
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK)
    return fail("invalid redirect target `{}`", display_url(location));
  auto text = part(url.get(), CURLUPART_URL);
  if (!text) return fail("invalid redirect target `{}`", display_url(location));
  return *text;
}

std::optional<SchemeAndHost> url_scheme_and_host(std::string_view url) {
  UrlHandle parsed = parse(url);
  if (!parsed) return std::nullopt;
  auto scheme = part(parsed.get(), CURLUPART_SCHEME);
  auto host = part(parsed.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  for (auto* s : {&*scheme, &*host})
    for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return SchemeAndHost{std::move(*scheme), std::move(*host)};
}

// Addresses that do not parse match nothing, not even themselves. An https address with port 443
// written out matches the same one without a port.
bool same_origin(std::string_view a, std::string_view b) {
  UrlHandle x = parse(a);
  UrlHandle y = parse(b);
  if (!x || !y) return false;
  for (CURLUPart which : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    // CURLU_DEFAULT_PORT fills in the scheme's port when none is written.
    auto left = part(x.get(), which, CURLU_DEFAULT_PORT);
    auto right = part(y.get(), which, CURLU_DEFAULT_PORT);
    if (!left || !right) return false;
    std::string l = *left, r = *right;
    if (which != CURLUPART_PORT)
      for (auto* s : {&l, &r})
        for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l != r) return false;
  }
  return true;
}

}  // namespace velumi::runtime
