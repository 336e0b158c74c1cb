/*
 * Reads a list of strings out of nested JSON records by recursion, one step of the path per level,
 * and returns either the complete list or the reader's error.
 */
#include "llm/providers/reply_records.h"

#include <span>

#include "base/json/read.h"

namespace velumi::llm {
namespace {

// `steps` must not be empty. With two steps left, the member is a list and each element is read
// with the last step, which appends one text; with more, the call only descends a level.
void read_nested(json::Source& src, std::span<const RecordStep> steps, std::vector<std::string>& texts) {
  const json::MemberSpec members[] = {{steps.front().member, json::Presence::required}};
  json::read_record(src, {steps.front().record, members}, [&](std::size_t) {
    if (steps.size() == 1) {
      texts.push_back(json::read_string(src));
    } else if (steps.size() == 2) {
      texts.clear();
      json::read_list(src, [&](std::size_t) { read_nested(src, steps.subspan(1), texts); });
    } else {
      read_nested(src, steps.subspan(1), texts);
    }
  });
}

}  // namespace

std::expected<std::vector<std::string>, json::Error> read_text_list(std::string_view body,
                                                                     std::initializer_list<RecordStep> steps) {
  std::vector<std::string> texts;
  const std::span<const RecordStep> path(steps.begin(), steps.size());
  // Texts gathered before an error are dropped with it, so a caller never gets part of a list.
  if (auto error = json::read_body_with(body, [&](json::Source& src) { read_nested(src, path, texts); }))
    return std::unexpected(std::move(*error));
  return texts;
}

}  // namespace velumi::llm
