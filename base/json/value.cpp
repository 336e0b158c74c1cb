/*
 * Looks up and changes members of the value tree and builds the tree from text. Both `parse` and
 * `parse_subtree` run a `TreeBuilder`, which pulls values from a `Tokenizer` by recursive descent.
 * `parse` owns its tokenizer, insists that the text ends after the value and turns a thrown
 * `ReadFailure` into a returned error; `parse_subtree` continues on the caller's tokenizer and
 * lets the failure pass through.
 */
#include "base/json/value.h"

#include <unordered_map>

#include "base/json/aside_strings.h"
#include "base/json/read_failure.h"
#include "base/json/value_parser.h"
#include "base/json/tokenizer.h"

namespace velumi::json {

// Goes through `set` so that repeated names merge: a:1, b:2, a:3 becomes a:3, b:2. The search per
// member makes this quadratic in the number of members.
Value::Value(Object o) : data_(Object{}) {
  for (auto& m : o) set(std::move(m.name), std::move(m.value));
}

const Value* Value::find(std::string_view name) const {
  if (!is_object()) return nullptr;
  for (const auto& m : as_object())
    if (m.name == name) return &m.value;
  return nullptr;
}

// Throws `std::bad_variant_access` when this value is not an object, unlike `find`, which returns
// null.
void Value::set(std::string name, Value value) {
  auto& members = as_object();
  for (auto& m : members) {
    if (m.name == name) {
      m.value = std::move(value);
      return;
    }
  }
  members.push_back(Member{std::move(name), std::move(value)});
}

// Objects compare as vectors, so the same members in a different order are not equal.
bool Value::operator==(const Value& other) const { return data_ == other.data_; }

namespace {

// Builds containers on shared stacks and moves each into a vector of its
// exact size once it is complete: one allocation per array or object.
class TreeBuilder {
 public:
  TreeBuilder(Tokenizer& t, bool keep_repeated, std::span<AsideString> aside = {})
      : t_(t), keep_repeated_(keep_repeated), aside_(aside) {}

  Value value() {
    switch (t_.peek_value()) {
      case Tokenizer::Start::null: t_.read_null(); return Value();
      case Tokenizer::Start::boolean: return Value(t_.read_bool());
      case Tokenizer::Start::number: return Value(t_.read_number());
      case Tokenizer::Start::string: return Value(string());
      case Tokenizer::Start::array: return array();
      case Tokenizer::Start::object: return object();
    }
    return Value();
  }

 private:
  // The string ahead (a value or a member name): read, or the one kept aside
  // for this place in the text.
  std::string string() {
    // The tokenizer stands on the opening quote here, after `peek_value` or `next_member`. Just
    // the next entry is compared, so `aside_` must be in ascending order of offset. The text is
    // moved out of the caller's element, even if the parse fails later.
    if (next_aside_ < aside_.size() && aside_[next_aside_].offset == t_.offset()) {
      t_.read_string();  // the `""` in its place
      return std::move(aside_[next_aside_++].text);
    }
    return std::string(t_.read_string());
  }

  Value array() {
    // Elements of enclosing arrays lie below `base`. In `[1,[2,3]]` the inner array has base 1,
    // takes the top two items and trims the stack back to one.
    const std::size_t base = items_.size();
    t_.begin_array();
    while (t_.next_element()) {
      Value item = value();
      items_.push_back(std::move(item));
    }
    Array out(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(base)),
              std::make_move_iterator(items_.end()));
    items_.resize(base);
    return Value(std::move(out));
  }

  Value object() {
    const std::size_t base = members_.size();
    // Objects with many members find repeated names through an index.
    std::unordered_map<std::string, std::size_t> index;
    t_.begin_object();
    while (t_.next_member()) {
      std::string name = string();
      t_.read_colon();
      Value v = value();
      const std::size_t count = members_.size() - base;
      // An index equal to the size means "not found"; with `keep_repeated_` it stays so and every
      // member is appended.
      std::size_t found = members_.size();
      if (!keep_repeated_) {
        if (count < 16) {
          for (std::size_t k = base; k < members_.size(); ++k)
            if (members_[k].name == name) found = k;
        } else {
          // Built once, when 16 distinct members are present, and extended afterwards. The stored
          // positions stay valid because nested objects trim `members_` back to where they began.
          if (index.empty())
            for (std::size_t k = base; k < members_.size(); ++k) index.emplace(members_[k].name, k);
          if (auto it = index.find(name); it != index.end())
            found = it->second;
          else
            index.emplace(name, members_.size());
        }
      }
      if (found < members_.size())
        members_[found].value = std::move(v);
      else
        members_.push_back(Member{std::move(name), std::move(v)});
    }
    Object out(std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(base)),
               std::make_move_iterator(members_.end()));
    members_.resize(base);
    // The `Value(Object)` constructor would merge the names that `keep_repeated_` is meant to
    // preserve.
    return Value::from_members(std::move(out));
  }

  Tokenizer& t_;
  bool keep_repeated_;
  std::span<AsideString> aside_;
  std::size_t next_aside_ = 0;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

}  // namespace

Value parse_subtree(Tokenizer& t, bool keep_repeated_names) { return TreeBuilder(t, keep_repeated_names).value(); }

std::expected<Value, Error> parse(std::string_view text) { return parse(text, {}); }

std::expected<Value, Error> parse(std::string_view text, std::span<AsideString> aside) {
  try {
    Tokenizer t(text);
    Value v = TreeBuilder(t, false, aside).value();
    t.finish();
    return v;
  } catch (ReadFailure& f) {
    return std::unexpected(std::move(f.error));
  }
}

}  // namespace velumi::json
