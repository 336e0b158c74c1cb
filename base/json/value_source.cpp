/*
 * Serves a finished value tree through the `Source` interface. `cur_` points at the value to read
 * next, and `frames_` holds a position for each open container. Both refer into the tree without
 * owning it, so the tree must outlive the source and stay unchanged.
 */
#include "base/json/value_source.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json/read.h"

namespace velumi::json {

void ValueSource::begin_array() { frames_.push_back(Frame{cur_, {}, 0}); }

bool ValueSource::next_element() {
  Frame& f = frames_.back();
  // Taken from the frame because `cur_` has moved on to an element.
  const Array& items = f.container->as_array();
  if (f.next < items.size()) {
    cur_ = &items[f.next++];
    return true;
  }
  frames_.pop_back();
  return false;
}

void ValueSource::begin_object() {
  const Object& members = cur_->as_object();
  Frame f{cur_, {}, 0};
  f.order.resize(members.size());
  for (std::uint32_t k = 0; k < f.order.size(); ++k) f.order[k] = k;
  // Sorts positions, not members: names b, a give the order 1, 0. Stability keeps repeated names
  // in their stored order.
  std::stable_sort(f.order.begin(), f.order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return members[a].name < members[b].name; });
  frames_.push_back(std::move(f));
}

std::optional<std::string_view> ValueSource::next_key() {
  Frame& f = frames_.back();
  const Object& members = f.container->as_object();
  if (f.next < f.order.size()) {
    const Member& m = members[f.order[f.next++]];
    cur_ = &m.value;
    return std::string_view(m.name);
  }
  frames_.pop_back();
  return std::nullopt;
}

std::string_view ValueSource::begin_variant() {
  const Object& members = cur_->as_object();
  if (members.size() != 1) fail("invalid value: map, expected map with a single key");
  // Pushed for `end_variant` to pop.
  frames_.push_back(Frame{cur_, {}, 0});
  cur_ = &members[0].value;
  return members[0].name;
}

void ValueSource::fail(std::string message) { throw_data(std::move(message)); }

void ValueSource::fail_too_long() {
  fail(fmt::format("invalid length {}, expected fewer elements in array",
                   frames_.back().container->as_array().size()));
}

void ValueSource::fail_not_variant() { fail_type(*this, "string or map"); }

}  // namespace velumi::json
