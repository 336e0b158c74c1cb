#pragma once
// Source over a parsed value tree (see source.h). Object members are met in
// ascending byte order of their names.

#include <cstdint>
#include <vector>

#include "base/json/source.h"

namespace velumi::json {

class ValueSource final : public Source {
 public:
  explicit ValueSource(const Value& root) : cur_(&root) {}

  Kind peek() override { return cur_->kind(); }
  void read_null() override {}
  bool read_bool() override { return cur_->as_bool(); }
  Number read_number() override { return cur_->as_number(); }
  std::string_view read_string() override { return cur_->as_string(); }
  void begin_array() override;
  bool next_element() override;
  void begin_object() override;
  std::optional<std::string_view> next_key() override;
  void read_colon() override {}
  void skip_value() override {}
  Value take_value() override { return *cur_; }
  std::string_view begin_variant() override;
  void end_variant() override { frames_.pop_back(); }
  [[noreturn]] void fail(std::string message) override;
  [[noreturn]] void fail_too_long() override;
  [[noreturn]] void fail_not_variant() override;

 private:
  struct Frame {
    const Value* container;
    std::vector<std::uint32_t> order;  // objects: member positions by name
    std::size_t next = 0;
  };
  const Value* cur_;
  std::vector<Frame> frames_;
};

}  // namespace velumi::json
