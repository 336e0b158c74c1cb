#pragma once
// Helpers for the wire reader tests: read a text through both sources and
// compare, or render a failure of each source as one comparable string.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json/read.h"
#include "base/json/value.h"

namespace velumi::core::protocol_testing {

// A well-formed blob reference: 64 hex digits.
inline const std::string blob_a(64, 'a');

// "(read)" or the failure: "syntax|data <path: message at line L column C>".
template <class T>
std::string body_failure(std::string_view text) {
  auto r = json::read_body<T>(text);
  if (r) return "(read)";
  return std::string(r.error().is_syntax() ? "syntax " : "data ") + r.error().to_string();
}

// As body_failure, without the position: "data nodes.x: message".
template <class T>
std::string body_fault(std::string_view text) {
  auto r = json::read_body<T>(text);
  if (r) return "(read)";
  std::string out = r.error().is_syntax() ? "syntax " : "data ";
  if (!r.error().path.empty()) out += json::path_text(r.error().path) + ": ";
  return out + r.error().message;
}

// "(read)", "(unparsed)" or the value reader's message.
template <class T>
std::string value_failure(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "(unparsed)";
  auto r = json::read_value<T>(*v);
  return r ? "(read)" : r.error().message;
}

// Reads through both sources; they must agree.
template <class T>
T read_both(std::string_view text) {
  auto body = json::read_body<T>(text);
  EXPECT_TRUE(body.has_value()) << text << ": " << (body ? "" : body.error().to_string());
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  if (!parsed) return T{};
  auto value = json::read_value<T>(*parsed);
  EXPECT_TRUE(value.has_value()) << text << ": " << (value ? "" : value.error().message);
  if (!body || !value) return T{};
  EXPECT_EQ(*body, *value) << text;
  return *body;
}

}  // namespace velumi::core::protocol_testing
