/*
 * Takes the events of an image stream one by one and keeps the latest image and text found in
 * them. The finders walk the JSON recursively and return pointers into the event, so a reference
 * is good only while that event is alive and unchanged. Images found by that walk are held apart
 * from those in top-level payload fields, and finished text apart from deltas. finish then chooses
 * between them, preferring the walk's image and the finished text.
 */
#include "ai/codex_stream.h"

#include <algorithm>

#include "base/text/unicode_trim.h"

namespace velumi::ai {
namespace {

constexpr std::string_view kPngDataPrefix = "data:image/png;base64,";

bool is_reference(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://") || text.starts_with("data:image/");
}

// A member of another type counts as absent, so callers need a single null test.
const std::string* string_member(const json::Value& value, std::string_view name) {
  const json::Value* member = value.find(name);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

CodexImageReference url_reference(const std::string& text) { return CodexImageReference{&text, false}; }

bool has_type(const json::Value& value, std::string_view type) {
  const std::string* found = string_member(value, "type");
  return found != nullptr && *found == type;
}

// The first reference among an object's member values, by name in byte order.
std::optional<CodexImageReference> first_in_members(const json::Value& object) {
  // Sorting makes the choice independent of the order in which the event lists its members: with
  // images under both "b" and "a", the one under "a" is found. Pointers are sorted so that no
  // value is copied.
  std::vector<const json::Member*> members;
  for (const json::Member& member : object.as_object()) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](const json::Member* a, const json::Member* b) { return a->name < b->name; });
  for (const json::Member* member : members)
    if (auto found = find_image_result(member->value)) return found;
  return std::nullopt;
}

std::optional<CodexImageReference> first_in_elements(const json::Value& array) {
  for (const json::Value& element : array.as_array())
    if (auto found = find_image_result(element)) return found;
  return std::nullopt;
}

}  // namespace

// A bare string gives nothing here. Only the "result" of an image call may be raw base64, which
// keeps ordinary text elsewhere in an event from being taken for an image.
std::optional<CodexImageReference> find_image_result(const json::Value& value) {
  if (value.is_array()) return first_in_elements(value);
  if (!value.is_object()) return std::nullopt;
  if (has_type(value, "image_generation_call")) {
    // An empty or null result yields no reference, and the search goes on through the call's
    // members.
    if (const json::Value* result = value.find("result"))
      if (auto found = image_result_url(*result)) return found;
    return first_in_members(value);
  }
  if (const json::Value* call = value.find("image_generation_call"))
    if (auto found = find_image_result(*call)) return found;
  const json::Value* link = value.find("url");
  // Tried only when there is no "url" member. If it holds an object, as in {"image_url": {"url":
  // "data:image/…"}}, the string test fails and first_in_members descends to the inner "url".
  if (link == nullptr) link = value.find("image_url");
  if (link != nullptr && link->is_string() && is_reference(link->as_string())) return url_reference(link->as_string());
  return first_in_members(value);
}

std::optional<CodexImageReference> image_result_url(const json::Value& value) {
  if (value.is_string()) {
    const std::string& text = value.as_string();
    if (text.empty()) return std::nullopt;
    // Any non-empty string that does not start like a link is taken as base64 PNG data; it is not
    // decoded or checked here.
    return CodexImageReference{&text, !is_reference(text)};
  }
  if (value.is_array()) return first_in_elements(value);
  if (!value.is_object()) return std::nullopt;
  if (const std::string* link = string_member(value, "url"); link != nullptr && is_reference(*link))
    return url_reference(*link);
  return first_in_members(value);
}

void collect_output_text(const json::Value& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const json::Value& element : value.as_array()) collect_output_text(element, out);
    return;
  }
  if (!value.is_object()) return;
  if (has_type(value, "output_text") || has_type(value, "response.output_text.done")) {
    if (const std::string* text = string_member(value, "text"); text != nullptr && !text->empty()) {
      out.push_back(*text);
      // Stops here so that text nested deeper in the same object is not collected a second time.
      return;
    }
  }
  if (has_type(value, "message")) {
    const std::string* role = string_member(value, "role");
    // A message without a role is passed over too, so the user's own words do not end up in the
    // reply.
    if (role == nullptr || *role != "assistant") return;
  }
  // Only these members are followed, in this order whatever the order in the event.
  for (std::string_view name : {"response", "output", "item", "content"})
    if (const json::Value* member = value.find(name)) collect_output_text(*member, out);
}

std::optional<std::string> join_output_text(const std::vector<std::string>& pieces) {
  std::string joined;
  for (const std::string& piece : pieces) joined += piece;
  // Trimmed after joining, so blanks between pieces survive: "a " and "b " give "a b". Text that
  // is all blank counts as none.
  std::string_view trimmed = trim_unicode_whitespace(joined);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<void> CodexStreamState::handle_event(json::Value event) {
  if (event.is_object() &&
      (has_type(event, "error") || has_type(event, "response.failed") || has_type(event, "response.incomplete"))) {
    const json::Value* error = event.find("error");
    // The failure text is sought in the error object's message, then in an error given as a
    // string, then in the event's own message. Returning here leaves the state gathered so far
    // untouched.
    if (error != nullptr && error->is_object())
      if (const std::string* message = string_member(*error, "message")) return fail(Error(*message));
    if (error != nullptr && error->is_string()) return fail(Error(error->as_string()));
    if (const std::string* message = string_member(event, "message")) return fail(Error(*message));
  }
  const std::optional<CodexImageReference> found = find_image_result(event);
  const std::string* payload_text = nullptr;
  if (event.is_object()) {
    const json::Value* payload = event.find("partial_image_b64");
    if (payload == nullptr) payload = event.find("b64_json");
    // Trimming serves only to rule out blank payloads; the text is stored as it came.
    if (payload != nullptr && payload->is_string() && !trim_unicode_whitespace(payload->as_string()).empty())
      payload_text = &payload->as_string();
    if (has_type(event, "response.output_text.delta"))
      if (const std::string* delta = string_member(event, "delta"); delta != nullptr && !delta->empty()) {
        // Compares with the room left, because adding the sizes could overflow. With a limit of 10
        // and 8 bytes held, a delta of 2 fits and one of 3 fails. Appending only after this check
        // keeps the held size within the limit, so the subtraction does not wrap.
        if (delta->size() > max_text_bytes_ - text_deltas_.size())
          return fail("failed to read the image stream: its reply text is larger than {} bytes", max_text_bytes_);
        text_deltas_ += *delta;
      }
  }
  std::vector<std::string> pieces;
  collect_output_text(event, pieces);
  // An event with no finished text, or only blanks, leaves the earlier text in place.
  if (auto text = join_output_text(pieces)) output_text_ = std::move(text);
  // Last, as nothing reads the event any more: the event is this function's
  // own, so the images' texts are moved out of it (a base64 image is tens of
  // megabytes), the same text copied when it is both.
  auto take = [](const std::string* text) { return std::move(*const_cast<std::string*>(text)); };
  // Compares addresses, not characters. This must run before the next statement, which empties the
  // string that found points to.
  if (payload_text != nullptr)
    payload_image_ = CodexImage{found && found->text == payload_text ? *payload_text : take(payload_text), true};
  // A later event's image replaces the earlier one, so the last one found is kept.
  if (found) call_image_ = CodexImage{take(found->text), found->png_base64};
  return {};
}

std::string CodexImage::url() const& { return CodexImage(*this).url(); }

std::string CodexImage::url() && {
  if (!png_base64) return std::move(text);
  std::string url;
  // Reserving the full length avoids growing the string again while a large image is appended.
  url.reserve(kPngDataPrefix.size() + text.size());
  url.append(kPngDataPrefix);
  url.append(text);
  text = std::string();
  return url;
}

// Works on a copy, so the state can go on taking events.
CodexStreamResult CodexStreamState::finish() const& { return CodexStreamState(*this).finish(); }

CodexStreamResult CodexStreamState::finish() && {
  CodexStreamResult result;
  // The walk's image wins even if a payload image arrived after it.
  result.image = call_image_ ? std::move(call_image_) : std::move(payload_image_);
  // Deltas serve only when no finished text came, so the same words are not given twice. They pass
  // through join_output_text to get the same trimming.
  result.text = output_text_ ? std::move(output_text_) : join_output_text({std::move(text_deltas_)});
  return result;
}

}  // namespace velumi::ai
