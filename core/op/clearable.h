#pragma once
// A patch member with three states, for record members that are themselves
// optional: absent (keep the record's value), cleared (empty it), or set
// (replace it). The states stay distinct in memory and in the stored form.
//
//   patch.translation = std::string("Hello");   // set
//   patch.translation = core::cleared;          // empty the translation
//   patch.translation = {};                     // absent: keep

#include <cassert>
#include <optional>
#include <utility>

namespace velumi::core {

struct ClearedTag {
  explicit constexpr ClearedTag() = default;
};
inline constexpr ClearedTag cleared{};

template <class T>
class Clearable {
 public:
  Clearable() = default;
  Clearable(ClearedTag) : state_(std::optional<T>()) {}
  Clearable(T value) : state_(std::optional<T>(std::move(value))) {}

  // Present: set when `value` holds one, cleared otherwise.
  static Clearable present(std::optional<T> value) {
    Clearable c;
    c.state_ = std::move(value);
    return c;
  }

  bool is_absent() const { return !state_.has_value(); }
  bool is_present() const { return state_.has_value(); }
  bool is_cleared() const { return state_.has_value() && !state_->has_value(); }
  bool has_value() const { return state_.has_value() && state_->has_value(); }

  // The value of a set member.
  const T& value() const {
    assert(has_value());
    return **state_;
  }
  // What a present member puts into the record: a value, or none to empty it.
  const std::optional<T>& inner() const {
    assert(is_present());
    return *state_;
  }

  bool operator==(const Clearable&) const = default;

 private:
  std::optional<std::optional<T>> state_;
};

}  // namespace velumi::core
