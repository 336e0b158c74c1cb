/*
 * Looks up headers and query parameters by name and sets a reply's headers and body. Each body
 * setter first drops the former body, then stores its own kind and replaces the Content-Type, so a
 * reply filled through them has one body source at a time. `content_size` reads those same fields
 * to tell the length.
 */
#include "rpc/server/http_message.h"

#include <algorithm>

#include "base/text/ascii.h"
#include "runtime/http/status_reason.h"

namespace velumi::rpc {

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return text::ascii_lower(x) < text::ascii_lower(y); });
}

bool HttpRequest::has_header(std::string_view name) const { return headers.find(name) != headers.end(); }

// The fallback stands in only for a missing header; one sent with an empty value gives "".
std::string HttpRequest::get_header_value(std::string_view name, std::string_view fallback) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string(fallback) : it->second;
}

bool HttpRequest::has_param(std::string_view name) const { return params.find(name) != params.end(); }

// A missing parameter and an empty one both give ""; `has_param` tells them apart.
std::string HttpRequest::get_param_value(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

bool HttpResponse::has_header(std::string_view name) const { return headers.find(name) != headers.end(); }

std::string HttpResponse::get_header_value(std::string_view name, std::string_view fallback) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string(fallback) : it->second;
}

// Neither view may point into the entries being replaced: they are freed before the new one is
// copied.
void HttpResponse::set_header(std::string_view name, std::string_view value) {
  auto [first, last] = headers.equal_range(name);
  headers.erase(first, last);
  headers.emplace(std::string(name), std::string(value));
}

// Status, headers and `held` stay, so a caller that leaves the reply without a body removes the
// Content-Type itself.
void HttpResponse::clear_content() {
  body.clear();
  shared.reset();
  file.reset();
  chunked = nullptr;
}

void HttpResponse::set_content(std::string content, std::string_view content_type) {
  clear_content();
  body = std::move(content);
  set_header("Content-Type", content_type);
}

void HttpResponse::set_shared_content(SharedContent content, std::string_view content_type) {
  clear_content();
  shared = std::move(content);
  set_header("Content-Type", content_type);
}

// `content` must not be null, as it is read here. The copy in `owner` keeps the string alive, so
// `data` stays valid after the caller lets go.
void HttpResponse::set_shared_content(std::shared_ptr<const std::string> content, std::string_view content_type) {
  SharedContent bytes{content, content->data(), content->size()};
  set_shared_content(std::move(bytes), content_type);
}

void HttpResponse::set_shared_content(std::shared_ptr<const std::vector<std::uint8_t>> content,
                                      std::string_view content_type) {
  SharedContent bytes{content, reinterpret_cast<const char*>(content->data()), content->size()};
  set_shared_content(std::move(bytes), content_type);
}

// Only the path and region are stored; the file is not opened here, so a missing one goes
// unnoticed at this point.
void HttpResponse::set_file_content(FileContent content, std::string_view content_type) {
  clear_content();
  file = std::move(content);
  set_header("Content-Type", content_type);
}

void HttpResponse::set_chunked_content_provider(std::string_view content_type, ContentProvider provider) {
  clear_content();
  chunked = std::move(provider);
  set_header("Content-Type", content_type);
}

// Tested in this order, a reply without any body gives 0, while none is returned only for a
// stream.
std::optional<std::uint64_t> HttpResponse::content_size() const {
  if (chunked) return std::nullopt;
  if (shared) return shared->size;
  if (file) return file->size;
  return body.size();
}

std::string_view status_reason(int status) { return runtime::http_reason_phrase(status).value_or("Unknown"); }

}  // namespace velumi::rpc
