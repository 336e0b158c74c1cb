/*
 * Gives template values the string, dict and list methods of Python. A call is looked up by
 * receiver kind and method name in one constant table, and the row's body then binds its
 * arguments, works on views of the receiver's text or on its entries, and returns a new value or
 * the receiver itself when nothing changed. Text is UTF-8: searching and slicing inside the bodies
 * use byte offsets, while indexes, widths and slice bounds that a template sees count code points,
 * so the helpers convert between the two. Results that can grow are measured against the limits
 * held by the render state, in several loops before the result is complete.
 */
#include "llm/jinja/python_methods.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/text/utf8.h"
#include "llm/jinja/arguments.h"
#include "llm/jinja/operators.h"
#include "llm/jinja/render_state.h"
#include "llm/jinja/unicode_text.h"

namespace velumi::llm::jinja {
namespace {

using Body = Function::Body;

// ---- text helpers ---------------------------------------------------------

// The code points of `chars`, or Python's white space when `chars` is none.
struct CharSet {
  // While this is true `chars` is ignored. An empty `chars` with this false is a set that matches
  // nothing, so `strip("")` removes nothing, unlike `strip()`.
  bool white_space = true;
  std::u32string chars;

  bool contains(char32_t c) const {
    return white_space ? unicode::is_python_space(c) : chars.find(c) != std::u32string::npos;
  }
};

// An absent argument and an explicit none both leave the default white-space set. Otherwise the
// string is decoded into code points, so a multi-byte character is matched whole and not byte by
// byte; order and duplicates make no difference.
CharSet char_set(std::string_view function, const BoundArguments<1>& args) {
  CharSet set;
  if (!args.has(0) || args[0].is_none()) return set;
  const std::string_view chars = expect_string(function, args[0]);
  set.white_space = false;
  for (std::size_t pos = 0; pos < chars.size();) set.chars.push_back(unicode::next_code_point(chars, pos));
  return set;
}

// Returns the byte offset of the first code point outside the set, or the size of the text when
// all of it matches. `next` is a scratch position, so the character that ends the scan is not
// consumed.
std::size_t strip_front(std::string_view text, const CharSet& set) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!set.contains(unicode::next_code_point(text, next))) break;
    pos = next;
  }
  return pos;
}

// Returns the byte offset just past the last code point to keep. It does not go below `begin`, the
// result of the front strip, so text made up wholly of stripped characters gives an empty range
// and not a negative length.
std::size_t strip_back(std::string_view text, std::size_t begin, const CharSet& set) {
  std::size_t end = text.size();
  while (end > begin) {
    // UTF-8 can't be decoded backwards directly, so step back over continuation bytes (10xxxxxx)
    // to the lead byte and decode forwards from there. For a two-byte character ending at `end` =
    // 5, `start` goes from 4 to 3.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    const char32_t c = unicode::next_code_point(text, pos);
    // When decoding doesn't finish exactly at `end`, the bytes are not one whole character, and
    // the scan stops instead of cutting through them.
    if (pos != end || !set.contains(c)) break;
    end = start;
  }
  return end;
}

// The result views the text of `self`, so it and every piece cut from it must not outlive the
// receiver.
std::string_view self_text(const Value& self) { return self.as_string(); }

// The byte range of the code-point slice [start:end] given as optional
// arguments, with Python's clamping.
std::pair<std::size_t, std::size_t> sub_range(std::string_view text, const Value* start, const Value* end) {
  // With no bounds the whole text is the answer, which saves scanning it for its length.
  if ((!start || start->is_none()) && (!end || end->is_none())) return {0, text.size()};
  // In ASCII text a code-point index is also a byte offset, so the conversions below can be
  // skipped.
  const bool ascii = unicode::is_ascii(text);
  const auto n = static_cast<std::int64_t>(ascii ? text.size() : unicode::code_point_count(text));
  // A negative bound counts from the end and stops at 0; a large one stops at `n`. For "hello", -3
  // becomes 2, -9 becomes 0 and 12 becomes 5.
  auto bound = [&](const Value* v, std::int64_t fallback) {
    if (!v || v->is_none()) return fallback;
    std::int64_t i = expect_int("slice", *v);
    if (i < 0) i = std::max<std::int64_t>(0, i + n);
    return std::min(i, n);
  };
  const std::int64_t b = bound(start, 0);
  // Keeps the end from falling before the start, since callers compute `e - b` unsigned. Start 4
  // and end 2 give the empty range at 4.
  const std::int64_t e = std::max(b, bound(end, n));
  if (ascii) return {static_cast<std::size_t>(b), static_cast<std::size_t>(e)};
  return {unicode::byte_offset(text, static_cast<std::size_t>(b)), unicode::byte_offset(text, static_cast<std::size_t>(e))};
}

// Turns a byte offset into the index a template expects. `byte` must lie on a character boundary;
// only the text before it is examined. In "éa" the "a" is at byte 2 but has index 1.
std::int64_t code_point_index(std::string_view text, std::size_t byte) {
  return static_cast<std::int64_t>(unicode::is_ascii(text.substr(0, byte)) ? byte
                                                                          : unicode::code_point_count(text.substr(0, byte)));
}

// ---- strings --------------------------------------------------------------

template <int Sides>  // 1 = front, 2 = back, 3 = both
Value str_strip(RenderState& state, const Value& self, CallArgs& call) {
  constexpr std::string_view name = Sides == 1 ? "lstrip" : Sides == 2 ? "rstrip" : "strip";
  const auto args = bind_arguments<1>(name, call, {"chars"});
  const CharSet set = char_set(name, args);
  const std::string_view text = self_text(self);
  // `Sides` is a bit mask. The front is stripped first because `strip_back` needs `begin` as its
  // lower bound.
  const std::size_t begin = (Sides & 1) ? strip_front(text, set) : 0;
  const std::size_t end = (Sides & 2) ? strip_back(text, begin, set) : text.size();
  if (begin == 0 && end == text.size()) return self;
  return make_string(state, std::string(text.substr(begin, end - begin)));
}

// The optional bounds narrow the text first, and the affix is then tested against that part. With
// a tuple the first match wins, so a non-string item raises an error only if it is reached: ("a",
// 1) succeeds on "abc". An empty tuple gives false.
template <bool Start>
Value str_affix_test(RenderState&, const Value& self, CallArgs& call) {
  constexpr std::string_view name = Start ? "startswith" : "endswith";
  const auto args = bind_arguments<3>(name, call, {"prefix", "start", "end"}, 1);
  const std::string_view text = self_text(self);
  const auto [b, e] = sub_range(text, args.has(1) ? &args[1] : nullptr, args.has(2) ? &args[2] : nullptr);
  const std::string_view part = text.substr(b, e - b);
  auto test = [&](const Value& affix) {
    if (!affix.is_string())
      template_error("{} first arg must be str or a tuple of str, not {}", name, affix.python_type_name());
    return Start ? part.starts_with(affix.as_string()) : part.ends_with(affix.as_string());
  };
  if (args[0].is_tuple()) {
    for (const Value& affix : args[0].as_list().items)
      if (test(affix)) return Value(true);
    return Value(false);
  }
  return Value(test(args[0]));
}

// Python's split on white space runs, from the left or the right.
std::vector<std::string_view> split_white_space(RenderState& state, std::string_view text, std::int64_t max_split,
                                                bool from_right) {
  std::vector<std::string_view> words;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // every word
  // Collects byte ranges of the words first, because a split from the right needs to know how many
  // words there are. Runs of white space yield no empty words, so blank text leaves `spans` empty.
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t next = pos;
    if (unicode::is_python_space(unicode::next_code_point(text, next))) {
      pos = next;
      continue;
    }
    const std::size_t begin = pos;
    while (pos < text.size()) {
      next = pos;
      if (unicode::is_python_space(unicode::next_code_point(text, next))) break;
      pos = next;
    }
    // Checked before the range is stored, so the limit also bounds this temporary list.
    state.check_list(spans.size() + 1);
    spans.emplace_back(begin, pos);
  }
  if (max_split < 0 || static_cast<std::size_t>(max_split) + 1 >= spans.size()) {
    for (auto [b, e] : spans) words.push_back(text.substr(b, e - b));
    return words;
  }
  // From here on there are at least `keep` + 2 words, so both `spans[keep]` and `spans[first_kept
  // - 1]` exist.
  const auto keep = static_cast<std::size_t>(max_split);
  if (!from_right) {
    for (std::size_t i = 0; i < keep; ++i) words.push_back(text.substr(spans[i].first, spans[i].second - spans[i].first));
    // The rest runs from the next word to the end, trailing space dropped
    // only when nothing follows (Python keeps it).
    words.push_back(text.substr(spans[keep].first));
  } else {
    // The last `keep` words stand alone and everything before them stays one piece with its inner
    // spacing. For "a b c" and a limit of 1, `first_kept` is 2, giving "a b" and "c".
    const std::size_t first_kept = spans.size() - keep;
    words.push_back(text.substr(0, spans[first_kept - 1].second));
    for (std::size_t i = first_kept; i < spans.size(); ++i)
      words.push_back(text.substr(spans[i].first, spans[i].second - spans[i].first));
  }
  return words;
}

template <bool FromRight>
Value str_split(RenderState& state, const Value& self, CallArgs& call) {
  constexpr std::string_view name = FromRight ? "rsplit" : "split";
  const auto args = bind_arguments<2>(name, call, {"sep", "maxsplit"});
  const std::string_view text = self_text(self);
  // A negative limit means no limit, and it is the default.
  const std::int64_t max_split = args.has(1) ? expect_int(name, args[1]) : -1;
  std::vector<std::string_view> pieces;
  // The two modes treat empty text differently: splitting "" on white space gives an empty list,
  // while splitting it on a separator gives a list with one empty string.
  if (!args.has(0) || args[0].is_none()) {
    pieces = split_white_space(state, text, max_split, FromRight);
  } else {
    const std::string_view sep = expect_string(name, args[0]);
    // An empty separator matches without moving `begin` or `end`, so the loops below would not
    // advance.
    if (sep.empty()) template_error("empty separator");
    std::int64_t splits = 0;
    if (!FromRight) {
      std::size_t begin = 0;
      while (max_split < 0 || splits < max_split) {
        const std::size_t at = text.find(sep, begin);
        if (at == std::string_view::npos) break;
        // The 2 stands for the piece added now and the remainder that is added after the loop.
        state.check_list(pieces.size() + 2);
        pieces.push_back(text.substr(begin, at - begin));
        begin = at + sep.size();
        ++splits;
      }
      pieces.push_back(text.substr(begin));
    } else {
      std::size_t end = text.size();
      while (max_split < 0 || splits < max_split) {
        // Guards the unsigned subtraction on the next line, which would wrap once less text than
        // one separator is left.
        if (end < sep.size()) break;
        // The search position is where a match may begin, so subtracting the separator's size
        // keeps the match wholly before `end` and clear of the separator already used.
        const std::size_t at = text.rfind(sep, end - sep.size());
        if (at == std::string_view::npos) break;
        state.check_list(pieces.size() + 2);
        pieces.push_back(text.substr(at + sep.size(), end - at - sep.size()));
        end = at;
        ++splits;
      }
      pieces.push_back(text.substr(0, end));
      // Pieces were gathered from right to left. For "a,b,c" with a limit of 1 they are "c" and
      // "a,b", and reversing restores text order.
      std::reverse(pieces.begin(), pieces.end());
    }
  }
  std::vector<Value> items;
  items.reserve(pieces.size());
  for (std::string_view piece : pieces) items.emplace_back(piece);
  return make_string_list(state, std::move(items));
}

// Takes a decoded code point and not a byte: 0x85 also occurs as a continuation byte inside other
// UTF-8 characters, so testing raw bytes would split in the middle of them.
bool is_line_break(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x85 ||
         c == 0x2028 || c == 0x2029;
}

Value str_splitlines(RenderState& state, const Value& self, CallArgs& call) {
  const auto args = bind_arguments<1>("splitlines", call, {"keepends"});
  const bool keep_ends = args.has(0) && args[0].truthy();
  const std::string_view text = self_text(self);
  std::vector<Value> lines;
  std::size_t begin = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    // `at` is where the break begins and `pos` where it ends; the choice between them decides
    // whether the line keeps its ending.
    const std::size_t at = pos;
    const char32_t c = unicode::next_code_point(text, pos);
    if (!is_line_break(c)) continue;
    // A carriage return followed by a line feed is one break. Without this step "a\r\nb" would
    // gain an empty line between "a" and "b".
    if (c == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
    state.check_list(lines.size() + 1);
    lines.emplace_back(text.substr(begin, (keep_ends ? pos : at) - begin));
    begin = pos;
  }
  // Adds the last line when it has no break after it. Text that ends in a break gets no extra
  // empty line, so "a\n" gives just "a", and empty text gives an empty list.
  if (begin < text.size()) lines.emplace_back(text.substr(begin));
  return make_string_list(state, std::move(lines));
}

Value str_replace(RenderState& state, const Value& self, CallArgs& call) {
  const auto args = bind_arguments<3>("replace", call, {"old", "new", "count"}, 2);
  const std::string_view text = self_text(self);
  const std::string_view old_text = expect_string("replace", args[0]);
  const std::string_view new_text = expect_string("replace", args[1]);
  std::int64_t count = args.has(2) ? expect_int("replace", args[2]) : -1;
  std::string out;
  // An empty search string matches at every position, so `find` could not move forward and this
  // case walks the characters itself. Without a count, "ab" with "-" becomes "-a-b-": the loop
  // runs once more at `pos` equal to the size to add the last one.
  if (old_text.empty()) {
    // Python inserts the new text before every character and at the end.
    for (std::size_t pos = 0; pos <= text.size();) {
      if (count < 0 || count-- > 0) out += new_text;
      if (pos == text.size()) break;
      const std::size_t begin = pos;
      unicode::next_code_point(text, pos);
      out += text.substr(begin, pos - begin);
      if (out.size() > state.string_limit()) state.made_string(out.size());
    }
    return make_string(state, std::move(out));
  }
  std::size_t begin = 0;
  while (count < 0 || count-- > 0) {
    const std::size_t at = text.find(old_text, begin);
    if (at == std::string_view::npos) break;
    out += text.substr(begin, at - begin);
    out += new_text;
    // The search goes on after the replaced text and doesn't look at what was inserted, so matches
    // don't overlap: "aaa" with "aa" replaced by "b" gives "ba".
    begin = at + old_text.size();
    // Reports the size while the result is still growing, so a long replacement repeated many
    // times meets the limit early and not after the whole string is built.
    if (out.size() > state.string_limit()) state.made_string(out.size());
  }
  out += text.substr(begin);
  return make_string(state, std::move(out));
}

// One body serves four methods: `FromRight` picks the direction, and `Raise` picks an error over
// -1 for a missing substring.
template <bool FromRight, bool Raise>
Value str_find(RenderState&, const Value& self, CallArgs& call) {
  constexpr std::string_view name = Raise ? (FromRight ? "rindex" : "index") : (FromRight ? "rfind" : "find");
  const auto args = bind_arguments<3>(name, call, {"sub", "start", "end"}, 1);
  const std::string_view text = self_text(self);
  const std::string_view sub = expect_string(name, args[0]);
  const auto [b, e] = sub_range(text, args.has(1) ? &args[1] : nullptr, args.has(2) ? &args[2] : nullptr);
  const std::string_view part = text.substr(b, e - b);
  const std::size_t at = FromRight ? part.rfind(sub) : part.find(sub);
  if (at == std::string_view::npos) {
    if (Raise) template_error("substring not found");
    return Value(std::int64_t{-1});
  }
  // `at` is relative to the slice, so `b` is added before converting to code points. For "éabca"
  // searched for "a" from index 2, `b` is 3 and `at` is 2; the five bytes before the match hold
  // four characters, so the result is 4.
  return Value(code_point_index(text, b + at));
}

Value str_count(RenderState&, const Value& self, CallArgs& call) {
  const auto args = bind_arguments<3>("count", call, {"sub", "start", "end"}, 1);
  const std::string_view text = self_text(self);
  const std::string_view sub = expect_string("count", args[0]);
  const auto [b, e] = sub_range(text, args.has(1) ? &args[1] : nullptr, args.has(2) ? &args[2] : nullptr);
  const std::string_view part = text.substr(b, e - b);
  // An empty substring is counted once before each character and once at the end, so "abc" gives
  // 4. The loop below would never end on it.
  if (sub.empty()) return Value(static_cast<std::int64_t>(unicode::code_point_count(part) + 1));
  std::int64_t n = 0;
  // Moves past the whole match, so occurrences don't overlap: "aaaa" holds "aa" twice.
  for (std::size_t at = part.find(sub); at != std::string_view::npos; at = part.find(sub, at + sub.size())) ++n;
  return Value(n);
}

Value str_upper(RenderState& state, const Value& self, CallArgs& call) {
  bind_arguments("upper", call);
  return make_string(state, unicode::to_upper(self_text(self)));
}

Value str_lower(RenderState& state, const Value& self, CallArgs& call) {
  bind_arguments("lower", call);
  return make_string(state, unicode::to_lower(self_text(self)));
}

// Python's `str.title`: a cased character after a cased one goes to lower
// case, every other to title case.
Value str_title(RenderState& state, const Value& self, CallArgs& call) {
  bind_arguments("title", call);
  const std::string_view text = self_text(self);
  std::string out;
  bool previous_cased = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t begin = pos;
    const char32_t c = unicode::next_code_point(text, pos);
    const std::string_view one = text.substr(begin, pos - begin);
    // The state starts as uncased, so the first letter gets title case. An apostrophe is not cased
    // and restarts a word, which makes "they're" into "They'Re", as in Python.
    out += previous_cased ? unicode::to_lower(one) : unicode::to_title(c);
    previous_cased = unicode::is_cased(c);
  }
  return make_string(state, std::move(out));
}

Value str_capitalize(RenderState& state, const Value& self, CallArgs& call) {
  bind_arguments("capitalize", call);
  const std::string_view text = self_text(self);
  if (text.empty()) return self;
  // After decoding, `pos` is the byte offset of the second character, so a multi-byte first letter
  // is title-cased whole and only the rest goes to lower case: "hELLO" becomes "Hello".
  std::size_t pos = 0;
  const char32_t first = unicode::next_code_point(text, pos);
  return make_string(state, unicode::to_title(first) + unicode::to_lower(text.substr(pos)));
}

// Empty text fails, as Python's `is...` methods require; a plain "all characters pass" loop would
// accept it.
template <bool (*Test)(char32_t)>
bool all_chars(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t pos = 0; pos < text.size();)
    if (!Test(unicode::next_code_point(text, pos))) return false;
  return true;
}

bool is_space_char(char32_t c) { return unicode::is_python_space(c); }
// In Python's terms numeric characters include the decimal ones and the digits, so these two tests
// are enough.
bool is_alnum_char(char32_t c) { return unicode::is_alpha(c) || unicode::is_numeric(c); }

template <bool (*Test)(char32_t)>
Value str_is(RenderState&, const Value& self, CallArgs& call) {
  bind_arguments("is", call);
  return Value(all_chars<Test>(self_text(self)));
}

// `islower` / `isupper`: at least one cased character, none of the other case.
template <bool Lower>
Value str_is_case(RenderState&, const Value& self, CallArgs& call) {
  bind_arguments(Lower ? "islower" : "isupper", call);
  const std::string_view text = self_text(self);
  // Digits and punctuation don't decide the answer but don't satisfy it either: "a1" is lower
  // case, "1" is neither. A title-case letter is cased without being upper or lower, so it fails
  // both methods.
  bool cased = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = unicode::next_code_point(text, pos);
    if (Lower ? unicode::is_upper(c) || (unicode::is_cased(c) && !unicode::is_lower(c))
              : unicode::is_lower(c) || (unicode::is_cased(c) && !unicode::is_upper(c)))
      return Value(false);
    if (unicode::is_cased(c)) cased = true;
  }
  return Value(cased);
}

Value str_join(RenderState& state, const Value& self, CallArgs& call) {
  const auto args = bind_arguments<1>("join", call, {"iterable"}, 1);
  // Held in a local so that the list stays alive while the loop refers to its items.
  const Value items = iteration_list(state, args[0]);
  std::string out;
  std::size_t i = 0;
  for (const Value& item : items.as_list().items) {
    if (!item.is_string())
      template_error("sequence item {}: expected str instance, {} found", i, item.python_type_name());
    // The increment happens here, after the type check, so an error names the zero-based index of
    // the bad item. The first item gets no separator.
    const std::string_view separator = i++ > 0 ? self_text(self) : std::string_view();
    // Checks the size the string would reach before anything is appended, so an oversized join
    // stops before it takes the memory.
    state.check_string(out.size() + separator.size() + item.as_string().size());
    out += separator;
    out += item.as_string();
  }
  return make_string(state, std::move(out));
}

Value str_format(RenderState& state, const Value& self, CallArgs& call) {
  return python_str_format(state, self_text(self), call);
}

template <bool Prefix>
Value str_remove_affix(RenderState& state, const Value& self, CallArgs& call) {
  constexpr std::string_view name = Prefix ? "removeprefix" : "removesuffix";
  const auto args = bind_arguments<1>(name, call, {"affix"}, 1);
  const std::string_view text = self_text(self);
  const std::string_view affix = expect_string(name, args[0]);
  // Removes at most one occurrence: "aab" without the prefix "a" is "ab". With an empty or absent
  // affix the receiver is returned unchanged.
  if (affix.empty() || !(Prefix ? text.starts_with(affix) : text.ends_with(affix))) return self;
  return make_string(state, std::string(Prefix ? text.substr(affix.size()) : text.substr(0, text.size() - affix.size())));
}

template <bool FromRight>
Value str_partition(RenderState& state, const Value& self, CallArgs& call) {
  constexpr std::string_view name = FromRight ? "rpartition" : "partition";
  const auto args = bind_arguments<1>(name, call, {"sep"}, 1);
  const std::string_view text = self_text(self);
  const std::string_view sep = expect_string(name, args[0]);
  if (sep.empty()) template_error("empty separator");
  const std::size_t at = FromRight ? text.rfind(sep) : text.find(sep);
  // The result has three items even without a match, so a template can always unpack it. The whole
  // text goes first for `partition` and last for `rpartition`.
  if (at == std::string_view::npos) {
    if (FromRight) return make_list(state, {Value(""), Value(""), self}, true);
    return make_list(state, {self, Value(""), Value("")}, true);
  }
  // For "a=b=c" the first "=" gives "a", "=", "b=c", and the last one gives "a=b", "=", "c".
  return make_list(state, {Value(text.substr(0, at)), Value(sep), Value(text.substr(at + sep.size()))}, true);
}

// `ljust`, `rjust`, `center` (side -1, 1, 0) and `zfill`.
template <int Side>
Value str_pad(RenderState& state, const Value& self, CallArgs& call) {
  constexpr std::string_view name = Side < 0 ? "ljust" : Side > 0 ? "rjust" : "center";
  const auto args = bind_arguments<2>(name, call, {"width", "fillchar"}, 1);
  const std::string_view text = self_text(self);
  const std::int64_t width = expect_int(name, args[0]);
  std::string fill = " ";
  if (args.has(1)) {
    fill = std::string(expect_string(name, args[1]));
    // The length is counted in characters, so a multi-byte fill is accepted. Passing this test
    // also means that `fill` is not empty, which the division below relies on.
    if (unicode::code_point_count(fill) != 1) template_error("The fill character must be exactly one character long");
  }
  const auto length = static_cast<std::int64_t>(unicode::code_point_count(text));
  // Text is never cut. Zero and negative widths end here too, so `width` is positive when it is
  // cast to unsigned.
  if (width <= length) return self;
  // Dividing the limit avoids the overflow that multiplying `width` by the fill size could cause.
  // With a three-byte fill and a limit of 1000, widths above 333 are refused before any padding is
  // built.
  if (static_cast<std::uint64_t>(width) > state.string_limit() / fill.size())
    template_error("string would exceed {} bytes", state.string_limit());
  // For `center`, "ab" in width 5 has `pad` 3 and gets 2 on the left and 1 on the right; "a" in
  // width 4 also has `pad` 3 but gets 1 and 2, because the width is even.
  const std::int64_t pad = width - length;
  // Python's center puts the odd space on the left when the width is odd.
  const std::int64_t left = Side < 0 ? 0 : Side > 0 ? pad : pad / 2 + (pad & width & 1);
  std::string out;
  for (std::int64_t i = 0; i < left; ++i) out += fill;
  out += text;
  for (std::int64_t i = 0; i < pad - left; ++i) out += fill;
  return make_string(state, std::move(out));
}

// ---- maps and lists -------------------------------------------------------

Value map_get(RenderState&, const Value& self, CallArgs& call) {
  const auto args = bind_arguments<2>("get", call, {"key", "default"}, 1);
  if (const Value* found = self.as_map().find(args[0])) return *found;
  return args.get_or(1, Value::none());
}

// Builds a new list of two-item tuples in the order of the entries, so `for k, v in m.items()` can
// unpack them.
Value map_items(RenderState& state, const Value& self, CallArgs& call) {
  bind_arguments("items", call);
  std::vector<Value> pairs;
  pairs.reserve(self.as_map().size());
  for (const auto& [key, value] : self.as_map().entries) pairs.push_back(Value::list({key, value}, true));
  return make_list(state, std::move(pairs));
}

// Returns a list built at the time of the call and not a live view as Python does, so entries
// added to the map later don't show up in it.
template <bool Keys>
Value map_keys_or_values(RenderState& state, const Value& self, CallArgs& call) {
  bind_arguments(Keys ? "keys" : "values", call);
  std::vector<Value> out;
  out.reserve(self.as_map().size());
  for (const auto& [key, value] : self.as_map().entries) out.push_back(Keys ? key : value);
  return make_list(state, std::move(out));
}

// Compares with the template language's own `equals` and returns the first match. A missing value
// is an error and not -1, and its text in the message is bounded by the string limit.
Value list_index(RenderState& state, const Value& self, CallArgs& call) {
  const auto args = bind_arguments<1>("index", call, {"value"}, 1);
  const auto& items = self.as_list().items;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (equals(items[i], args[0])) return Value(static_cast<std::int64_t>(i));
  template_error("{} is not in list", args[0].repr(state.string_limit()));
}

Value list_count(RenderState&, const Value& self, CallArgs& call) {
  const auto args = bind_arguments<1>("count", call, {"value"}, 1);
  std::int64_t n = 0;
  for (const Value& item : self.as_list().items)
    if (equals(item, args[0])) ++n;
  return Value(n);
}

// A body reads its receiver as `receiver`'s kind without testing it, so each row must pair a
// function with the kind it expects.
struct Method {
  Value::Kind receiver;
  std::string_view name;
  Body body;
};

// Kind and name together form the key, which lets "index" and "count" appear for both strings and
// lists. A new method needs only a row here, and lookup, binding and direct calls then find it.
constexpr Method methods[] = {
    {Value::Kind::string, "strip", str_strip<3>},
    {Value::Kind::string, "lstrip", str_strip<1>},
    {Value::Kind::string, "rstrip", str_strip<2>},
    {Value::Kind::string, "startswith", str_affix_test<true>},
    {Value::Kind::string, "endswith", str_affix_test<false>},
    {Value::Kind::string, "split", str_split<false>},
    {Value::Kind::string, "rsplit", str_split<true>},
    {Value::Kind::string, "splitlines", str_splitlines},
    {Value::Kind::string, "replace", str_replace},
    {Value::Kind::string, "find", str_find<false, false>},
    {Value::Kind::string, "rfind", str_find<true, false>},
    {Value::Kind::string, "index", str_find<false, true>},
    {Value::Kind::string, "rindex", str_find<true, true>},
    {Value::Kind::string, "count", str_count},
    {Value::Kind::string, "upper", str_upper},
    {Value::Kind::string, "lower", str_lower},
    {Value::Kind::string, "title", str_title},
    {Value::Kind::string, "capitalize", str_capitalize},
    {Value::Kind::string, "isspace", str_is<is_space_char>},
    {Value::Kind::string, "isalpha", str_is<unicode::is_alpha>},
    {Value::Kind::string, "isalnum", str_is<is_alnum_char>},
    {Value::Kind::string, "isdigit", str_is<unicode::is_digit>},
    {Value::Kind::string, "isdecimal", str_is<unicode::is_decimal>},
    {Value::Kind::string, "isnumeric", str_is<unicode::is_numeric>},
    {Value::Kind::string, "islower", str_is_case<true>},
    {Value::Kind::string, "isupper", str_is_case<false>},
    {Value::Kind::string, "join", str_join},
    {Value::Kind::string, "format", str_format},
    {Value::Kind::string, "removeprefix", str_remove_affix<true>},
    {Value::Kind::string, "removesuffix", str_remove_affix<false>},
    {Value::Kind::string, "partition", str_partition<false>},
    {Value::Kind::string, "rpartition", str_partition<true>},
    {Value::Kind::string, "ljust", str_pad<-1>},
    {Value::Kind::string, "rjust", str_pad<1>},
    {Value::Kind::string, "center", str_pad<0>},
    {Value::Kind::map, "get", map_get},
    {Value::Kind::map, "items", map_items},
    {Value::Kind::map, "keys", map_keys_or_values<true>},
    {Value::Kind::map, "values", map_keys_or_values<false>},
    {Value::Kind::list, "index", list_index},
    {Value::Kind::list, "count", list_count},
};

// Returns a pointer into the constant table, which stays valid for the whole run, or null when the
// receiver's kind has no method of that name.
const Method* find_method(const Value& self, std::string_view name) {
  for (const Method& m : methods)
    if (m.receiver == self.kind() && m.name == name) return &m;
  return nullptr;
}

}  // namespace

bool has_python_method(const Value& self, std::string_view name) { return find_method(self, name) != nullptr; }

// For a method that is used as a value and called later; the function object carries `self` with
// it. The lookup result is used directly, so `name` must be one for which `has_python_method` is
// true.
Value bound_python_method(const Value& self, std::string_view name) {
  const Method* method = find_method(self, name);
  return Value::object(std::make_shared<Function>(std::string(name), method->body, self));
}

// Calls at once without creating a function object. False means that there is no such method and
// `result` is untouched, so the caller can try something else; errors inside the method are
// raised, not returned.
bool call_python_method(RenderState& state, const Value& self, std::string_view name, CallArgs& args, Value& result) {
  const Method* method = find_method(self, name);
  if (!method) return false;
  result = method->body(state, self, args);
  return true;
}

Value python_str_format(RenderState& state, std::string_view format, CallArgs& args) {
  std::string out;
  std::size_t next_auto = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A closing brace seen here is outside any field, because fields are consumed whole below. It
    // must therefore be doubled, and the pair yields one brace.
    if (c == '}') {
      if (i + 1 < format.size() && format[i + 1] == '}') {
        out.push_back('}');
        ++i;
        continue;
      }
      template_error("Single '}}' encountered in format string");
    }
    if (c != '{') {
      out.push_back(c);
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '{') {
      out.push_back('{');
      ++i;
      continue;
    }
    // The field runs to the first closing brace, so fields can't be nested. Setting `i` to that
    // brace lets the loop's increment carry on just after it.
    const std::size_t close = format.find('}', i);
    if (close == std::string_view::npos) template_error("Single '{{' encountered in format string");
    std::string_view field = format.substr(i + 1, close - i - 1);
    i = close;
    char conversion = 's';
    if (const std::size_t bang = field.find('!'); bang != std::string_view::npos) {
      // Exactly one character, `s` or `r`, must follow the mark. The length test comes first so
      // that `field[bang + 1]` is read only when it exists. For "0!r", `bang` is 1 and the size is
      // 3, leaving the field "0".
      if (bang + 2 != field.size() || (field[bang + 1] != 's' && field[bang + 1] != 'r'))
        template_error("unsupported conversion in format string");
      conversion = field[bang + 1];
      field = field.substr(0, bang);
    }
    if (field.find(':') != std::string_view::npos) template_error("format specs are not supported");
    const Value* value = nullptr;
    // An empty field takes the next positional argument, so "{} {}" uses 0 and then 1. A field of
    // digits is an explicit index, and other text is looked up whole as a keyword name.
    if (field.empty() || (field.find_first_not_of("0123456789") == std::string_view::npos)) {
      const std::size_t index = field.empty() ? next_auto++ : std::stoul(std::string(field));
      if (index >= args.positional.size()) template_error("Replacement index {} out of range", index);
      value = &args.positional[index];
    } else {
      for (const auto& [name, v] : args.keywords)
        if (name == field) value = &v;
      if (!value) template_error("'{}'", field);
    }
    if (conversion == 'r')
      value->append_repr(out, state.string_limit());
    else
      value->append_str(out, state.string_limit());
    // Checked after each field, so many fields that repeat a large argument meet the limit before
    // the whole format has been expanded.
    if (out.size() > state.string_limit()) state.made_string(out.size());
  }
  return make_string(state, std::move(out));
}

}  // namespace velumi::llm::jinja
