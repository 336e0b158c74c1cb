/*
 * Walks two strings in step, one cursor each, and returns at the first difference. Each round
 * skips white space, then compares either two whole digit runs or one byte from each side.
 */
#include "rpc/routes/page_import_natural_order.h"

#include <cstddef>

namespace velumi::rpc {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  void skip_space() {
    while (at_ < text_.size() && is_space(text_[at_])) ++at_;
  }
  bool ended() const { return at_ == text_.size(); }
  bool digit_here() const { return !ended() && is_digit(text_[at_]); }
  // Unchecked: call only while ended() is false.
  char here() const { return text_[at_]; }
  // The run of digits starting here, and the cursor moved past it.
  std::string_view take_digits() {
    std::size_t start = at_;
    while (digit_here()) ++at_;
    return text_.substr(start, at_ - start);
  }
  void advance() { ++at_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// Runs with a leading zero read as fractions: left-aligned, digit by digit.
int compare_left_aligned(std::string_view a, std::string_view b) {
  for (std::size_t i = 0;; ++i) {
    bool a_more = i < a.size();
    bool b_more = i < b.size();
    if (!a_more && !b_more) return 0;
    if (!a_more) return -1;
    if (!b_more) return 1;
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
}

// Runs read as whole numbers: the longer is greater.
int compare_right_aligned(std::string_view a, std::string_view b) {
  // Neither run starts with 0 here, so length alone can decide and no run is too long to compare:
  // 9 is below 10.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int natural_compare(std::string_view a, std::string_view b) {
  Cursor left(a);
  Cursor right(b);
  for (;;) {
    left.skip_space();
    right.skip_space();
    // Tested after the skipping, so trailing space doesn't count and "a b" ties with "ab".
    if (left.ended() || right.ended()) return left.ended() == right.ended() ? 0 : (left.ended() ? -1 : 1);
    if (left.digit_here() && right.digit_here()) {
      std::string_view x = left.take_digits();
      std::string_view y = right.take_digits();
      // Both runs hold at least one digit, so front() is valid; 01 against 1 goes left-aligned and
      // gives -1.
      int c = (x.front() == '0' || y.front() == '0') ? compare_left_aligned(x, y) : compare_right_aligned(x, y);
      if (c != 0) return c;
      continue;
    }
    // Unsigned, so that UTF-8 bytes from 0x80 up sort after ASCII even where char is signed.
    auto x = static_cast<unsigned char>(left.here());
    auto y = static_cast<unsigned char>(right.here());
    if (x != y) return x < y ? -1 : 1;
    left.advance();
    right.advance();
  }
}

}  // namespace velumi::rpc
