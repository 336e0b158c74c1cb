/*
 * Implements the template language's built-in filters and the table that binds their names to
 * functions. A filter takes the piped value and the call's arguments, binds these to parameter
 * slots and returns a new value or raises a template error. Filters over sequences first turn the
 * input into a list with iteration_list, then work on its items. The render state travels through
 * the calls and supplies the size limits, the environment and the step counter. Several text
 * filters hand the work to the Python string methods, while map and the select family look up
 * another filter or test by name while rendering.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "llm/jinja/arguments.h"
#include "llm/jinja/builtins.h"
#include "llm/jinja/object.h"
#include "llm/jinja/operators.h"
#include "llm/jinja/python_methods.h"
#include "llm/jinja/render_state.h"
#include "llm/jinja/unicode_text.h"

namespace velumi::llm::jinja {
namespace {

// ---- helpers --------------------------------------------------------------

const std::vector<Value>& items_of(const Value& list) { return list.as_list().items; }

// Jinja2's attribute getter: "a.b.0" looks up each part as an item (then an
// attribute), digits as integer indices.
Value lookup_path(RenderState& state, const Value& item, std::string_view path) {
  // Walks the path one part at a time, each lookup starting from the previous result. An empty
  // path still does one lookup, with an empty key.
  Value current = item;
  std::size_t begin = 0;
  while (true) {
    // After the last dot `find` returns npos; `min` turns that into the path's length, which is
    // also the end condition below.
    const std::size_t dot = std::min(path.find('.', begin), path.size());
    const std::string_view part = path.substr(begin, dot - begin);
    // An empty part, as in "a..b", stays a text key; without that test it would count as digits
    // and stoll would throw on it.
    const bool digits = !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    current = get_item(state, current, digits ? Value(static_cast<std::int64_t>(std::stoll(std::string(part))))
                                              : Value(part));
    if (dot == path.size()) return current;
    begin = dot + 1;
  }
}

// An integer is one item lookup and a text is a dotted path, so attribute=0 and attribute="0" both
// ask for index 0. Any other type fails in expect_string.
Value attribute_of(RenderState& state, const Value& item, const Value& attribute) {
  if (attribute.is_int()) return get_item(state, item, attribute);
  return lookup_path(state, item, expect_string("attribute", attribute));
}

// Strings in lower case when comparing without case, as Jinja2 does.
Value sort_key(const Value& v, bool case_sensitive) {
  // The lowered text serves as a comparison key only; callers keep the original item beside it and
  // return that one.
  if (!case_sensitive && v.is_string()) return Value(unicode::to_lower(v.as_string()));
  return v;
}

// Gives the string methods the text they work on: a string passes through as it is, another value
// is converted within the string limit.
Value text_of(RenderState& state, const Value& v) {
  if (v.is_string()) return v;
  return make_string(state, v.str(state.string_limit()));
}

// Python's `float()` of a text: optional white space and sign, then digits
// with single underscores between them, a fraction and an exponent, or
// "inf", "infinity", "nan" in any case.
bool parse_python_float(std::string_view text, double& out) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && unicode::is_python_space(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && unicode::is_python_space(static_cast<unsigned char>(text[e - 1]))) --e;
  // Lowering the whole text first lets "INF" and "1E5" meet the lower-case checks below.
  std::string body = unicode::to_lower(text.substr(b, e - b));
  std::string_view number = body;
  const bool negative = number.starts_with('-');
  // The sign comes off so that "-inf" matches the same words as "inf"; a minus is put back at the
  // front of `clean`.
  if (number.starts_with('-') || number.starts_with('+')) number.remove_prefix(1);
  if (number == "inf" || number == "infinity" || number == "nan") {
    out = number == "nan" ? NAN : negative ? -INFINITY : INFINITY;
    return true;
  }
  std::string clean = negative ? "-" : "";
  // Copies the digits without their underscores: "1_000" becomes "1000", while "_1", "1_" and
  // "1__0" fail because an underscore needs a digit on both sides.
  for (std::size_t i = 0; i < number.size(); ++i) {
    const char c = number[i];
    const bool digit = c >= '0' && c <= '9';
    if (c == '_') {
      if (i == 0 || i + 1 == number.size() || !std::isdigit(static_cast<unsigned char>(number[i - 1])) ||
          !std::isdigit(static_cast<unsigned char>(number[i + 1])))
        return false;
      continue;
    }
    // strtod also reads hexadecimal such as "0x10", which Python's float() refuses; the letter x
    // ends the attempt here.
    if (!digit && c != '.' && c != 'e' && c != '+' && c != '-') return false;
    clean.push_back(c);
  }
  if (clean.empty() || clean == "-") return false;
  char* end = nullptr;
  out = std::strtod(clean.c_str(), &end);
  // The text counts as a number only if strtod used all of it: for "1.2.3" it stops at the second
  // dot, so the result is false.
  return end == clean.c_str() + clean.size();
}

// Python's `int(text, base)`.
bool parse_python_int(std::string_view text, int base, std::int64_t& out) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && unicode::is_python_space(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && unicode::is_python_space(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string_view body = text.substr(b, e - b);
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // Subtracting 32 gives the ASCII upper-case letter, so "0X" works like "0x". At least one
  // character must follow the prefix, so a bare "0x" is not taken as one and fails later at its x.
  auto has_prefix = [&](char p) {
    return body.size() > 2 && body[0] == '0' && (body[1] == p || body[1] == p - 32);
  };
  // Base 0 reads the text like a Python literal: "0x1f" selects 16 and "12" selects 10. A decimal
  // with a leading zero, such as "010", is refused, but "00" is allowed.
  if (base == 0) {
    base = has_prefix('x') ? 16 : has_prefix('o') ? 8 : has_prefix('b') ? 2 : 10;
    if (base == 10 && body.size() > 1 && body[0] == '0' && body.find_first_not_of("0_") != std::string_view::npos)
      return false;
  }
  // A prefix is also accepted when it agrees with the base, so "0x1f" in base 16 gives 31. One
  // underscore may follow the prefix, as in "0x_1f"; it is removed here because the loop refuses a
  // leading one.
  if ((base == 16 && has_prefix('x')) || (base == 8 && has_prefix('o')) || (base == 2 && has_prefix('b'))) {
    body.remove_prefix(2);
    if (!body.empty() && body[0] == '_') body.remove_prefix(1);
  }
  if (body.empty() || base < 2 || base > 36) return false;
  std::uint64_t value = 0;
  // Starting as true makes a leading underscore fail like a doubled one; the same flag, tested
  // after the loop, refuses a trailing one.
  bool previous_underscore = true;
  for (char c : body) {
    if (c == '_') {
      if (previous_underscore) return false;
      previous_underscore = true;
      continue;
    }
    previous_underscore = false;
    // Letters continue after the digits, a as 10 up to z as 35. Other characters get 99, which is
    // above the largest base and so fails the next test.
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : std::isalpha(static_cast<unsigned char>(c)) ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                                                          : 99;
    if (d >= base) return false;
    // Tested before multiplying, so the product can't overflow. In base 10 with 922337203685477580
    // read so far, a 7 still fits and gives INT64_MAX, but an 8 fails. This raises an error
    // instead of returning false, so the caller's default is not used.
    if (value > (static_cast<std::uint64_t>(INT64_MAX) - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base))
      template_error("integer result does not fit in 64 bits");
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (previous_underscore) return false;
  out = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
  return true;
}

// Python's `round(x, n)`: the decimal value nearest the double, ties to even.
double python_round(double x, std::int64_t digits) {
  if (!std::isfinite(x)) return x;
  // In the default rounding mode nearbyint sends ties to the even neighbour: 2.5 gives 2 and 3.5
  // gives 4.
  if (digits == 0) return std::nearbyint(x);
  // With this many decimals the value is returned as it is; with this many places left of the
  // point the result is zero, and multiplying by x keeps its sign.
  if (digits > 300 || digits < -300) return digits > 0 ? x : 0.0 * x;
  // Negative digits round to tens, hundreds and so on: 1250 with -2 becomes 12.5, then 12, then
  // 1200.
  if (digits < 0) {
    const double scale = std::pow(10.0, static_cast<double>(-digits));
    return std::nearbyint(x / scale) * scale;
  }
  char buffer[512];
  // Printing works from the exact binary value, which scaling by a power of ten would disturb.
  // 2.675 is stored slightly below its written value, so two digits give 2.67.
  std::snprintf(buffer, sizeof buffer, "%.*f", static_cast<int>(digits), x);
  return std::strtod(buffer, nullptr);
}

// ---- filters --------------------------------------------------------------

Value f_abs(RenderState&, const Value& v, CallArgs& args) {
  // Binding against no names makes any argument an error; other filters without parameters do the
  // same.
  bind_arguments("abs", args);
  require_defined(v);
  if (v.is_float()) return Value(std::fabs(v.as_float()));
  if (v.is_number()) {
    // The positive counterpart of INT64_MIN is one more than INT64_MAX, so negating it would
    // overflow.
    if (v.as_int() == INT64_MIN) template_error("integer result does not fit in 64 bits");
    return Value(v.as_int() < 0 ? -v.as_int() : v.as_int());
  }
  template_error("bad operand type for abs(): '{}'", v.python_type_name());
}

Value f_attr(RenderState& state, const Value& v, CallArgs& args) {
  const auto bound = bind_arguments<1>("attr", args, {"name"}, 1);
  const std::string_view name = expect_string("attr", bound[0]);
  if (v.is_map()) {
    // Attributes only: a map's keys are items, not attributes.
    if (state.environment().python_methods() && has_python_method(v, name)) return get_attribute(state, v, name);
    // The result is undefined instead of an error, so a following `default` filter can still
    // replace it.
    return Value::undefined(fmt::format("'dict object' has no attribute '{}'", name));
  }
  return get_attribute(state, v, name);
}

// Cuts the items into rows of `linecount`: five items in rows of 2 give [1, 2], [3, 4], [5], and
// with a fill value of 0 the last row is [5, 0].
Value f_batch(RenderState& state, const Value& v, CallArgs& args) {
  const auto bound = bind_arguments<2>("batch", args, {"linecount", "fill_with"}, 1);
  const std::int64_t size = expect_int("batch", bound[0]);
  if (size <= 0) template_error("batch size must be positive");
  const Value items = iteration_list(state, v);
  std::vector<Value> batches;
  std::vector<Value> current;
  for (const Value& item : items_of(items)) {
    current.push_back(item);
    // The exchange moves the full row out and leaves `current` empty for the next one.
    if (static_cast<std::int64_t>(current.size()) == size) batches.push_back(make_list(state, std::exchange(current, {})));
  }
  if (!current.empty()) {
    // Only a short last row is padded, and a fill value of none counts as no filling. The row size
    // comes from the template, so it goes through check_list before the padding loop adds
    // anything.
    if (bound.has(1) && !bound[1].is_none()) {
      state.check_list(static_cast<std::uint64_t>(size));
      while (static_cast<std::int64_t>(current.size()) < size) current.push_back(bound[1]);
    }
    batches.push_back(make_list(state, std::move(current)));
  }
  return make_list(state, std::move(batches));
}

Value f_capitalize(RenderState& state, const Value& v, CallArgs& args) {
  CallArgs none;
  bind_arguments("capitalize", args);
  Value result;
  // The method's answer comes back through `result`. The filter takes no arguments, so the method
  // gets an empty set.
  call_python_method(state, text_of(state, v), "capitalize", none, result);
  return result;
}

Value f_center(RenderState& state, const Value& v, CallArgs& args) {
  const auto bound = bind_arguments<1>("center", args, {"width"});
  CallArgs call;
  // Binding has already settled whether the width came by position or keyword, so the method gets
  // it as one positional argument, 80 when omitted.
  call.positional.push_back(bound.get_or(0, Value(std::int64_t{80})));
  Value result;
  call_python_method(state, text_of(state, v), "center", call, result);
  return result;
}

// Without the second argument only undefined is replaced, so an empty string stays; with `boolean`
// true every falsy value is. If no default value is given, the replacement is an empty string.
Value f_default(RenderState&, const Value& v, CallArgs& args) {
  const auto bound = bind_arguments<2>("default", args, {"default_value", "boolean"});
  const bool boolean = bound.has(1) && bound[1].truthy();
  if (v.is_undefined() || (boolean && !v.truthy())) return bound.get_or(0, Value(""));
  return v;
}

Value f_dictsort(RenderState& state, const Value& v, CallArgs& args) {
  const auto bound = bind_arguments<3>("dictsort", args, {"case_sensitive", "by", "reverse"});
  if (!v.is_map()) template_error("You can only sort by either \"key\" or \"value\"");
  const bool case_sensitive = bound.has(0) && bound[0].truthy();
  const std::string_view by = bound.has(1) ? expect_string("dictsort", bound[1]) : "key";
  if (by != "key" && by != "value") template_error("You can only sort by either \"key\" or \"value\"");
  const std::size_t pos = by == "key" ? 0 : 1;
  // Sorts a copy, which leaves the order of the template's own map as it was.
  std::vector<std::pair<Value, Value>> entries = v.as_map().entries;
  std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
    const Value& x = pos == 0 ? a.first : a.second;
    const Value& y = pos == 0 ? b.first : b.second;
    // Case is ignored unless asked for, so "a" sorts before "B". Keys that compare equal keep the
    // map's order, since the sort is stable.
    return less_than(sort_key(x, case_sensitive), sort_key(y, case_sensitive));
  });
  if (bound.has(2) && bound[2].truthy()) std::reverse(entries.begin(), entries.end());
  std::vector<Value> pairs;
  for (auto& [key, value] : entries) pairs.push_back(Value::list({key, value}, true));
  return make_list(state, std::move(pairs));
}

// Replaces the five characters special to HTML. It doesn't recognise text that is already escaped,
// so applying it twice escapes the ampersands of the first pass again.
Value f_escape(RenderState& state, const Value& v, CallArgs& args) {
  bind_arguments("escape", args);
  const std::string text = v.str(state.string_limit());
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // One input character can grow to five bytes, so text within the limit may leave it here;
    // checking during the loop avoids building the whole oversized result first.
    if (out.size() > state.string_limit()) state.check_string(out.size());
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return make_string(state, std::move(out));
}

Value f_first(RenderState& state, const Value& v, CallArgs& args) {
  bind_arguments("first", args);
  const Value items = iteration_list(state, v);
  // An empty input gives undefined, not an error, so `[]|first|default(0)` yields 0.
  if (items_of(items).empty()) return Value::undefined("No first item, sequence was empty.");
  return items_of(items).front();
}

Value f_last(RenderState& state, const Value& v, CallArgs& args) {
  bind_arguments("last", args);
  const Value items = iteration_list(state, v);
  if (items_of(items).empty()) return Value::undefined("No last item, sequence was empty.");
  return items_of(items).back();
}

// Numbers convert directly and strings are parsed. Whatever is left, such as "abc", none or
// undefined, gives the default, which is 0.0 if not passed.
Value f_float(RenderState&, const Value& v, CallArgs& args) {
  const auto bound = bind_arguments<1>("float", args, {"default"});
  const Value fallback = bound.get_or(0, Value(0.0));
  if (v.is_number()) return Value(v.as_float());
  double parsed;
  if (v.is_string() && parse_python_float(v.as_string(), parsed)) return Value(parsed);
  return fallback;
}

Value f_int(RenderState&, const Value& v, CallArgs& args) {
  const auto bound = bind_arguments<2>("int", args, {"default", "base"});
  const Value fallback = bound.get_or(0, Value(std::int64_t{0}));
  const int base = bound.has(1) ? static_cast<int>(expect_int("int", bound[1])) : 10;
  if (v.is_float()) {
    const double f = v.as_float();
    // Infinity and NaN have no integer value and take the default. A finite value of 2^63 or more
    // in size raises an error instead, because casting it would be undefined behaviour in C++.
    if (!std::isfinite(f)) return fallback;
    if (std::fabs(f) >= 0x1p63) template_error("integer result does not fit in 64 bits");
    // The cast drops the fraction toward zero, so -3.7 gives -3.
    return Value(static_cast<std::int64_t>(f));
  }
  if (v.is_number()) return Value(v.as_int());
  if (v.is_string()) {
    std::int64_t parsed;
    if (parse_python_int(v.as_string(), base, parsed)) return Value(parsed);
    double f;
    // Text that is no integer gets a second try as a float, so "3.9" gives 3. A value beyond 64
    // bits, such as "1e30", falls through to the default.
    if (parse_python_float(v.as_string(), f) && std::isfinite(f) && std::fabs(f) < 0x1p63)
      return Value(static_cast<std::int64_t>(f));
  }
  return fallback;
}

Value f_indent(RenderState& state, const Value& v, CallArgs& args) {
  const auto bound = bind_arguments<3>("indent", args, {"width", "first", "blank"});
  std::string indention;
  // A string given as width is itself the indentation, for example "> "; a number means that many
  // spaces, 4 when omitted and none when negative.
  if (bound.has(0) && bound[0].is_string()) {
    indention = std::string(bound[0].as_string());
  } else {
    const std::int64_t width = bound.has(0) ? expect_int("indent", bound[0]) : 4;
    // The width comes from the template, so it is checked before the spaces are allocated.
    state.check_string(static_cast<std::uint64_t>(std::max<std::int64_t>(0, width)));
    indention.assign(static_cast<std::size_t>(std::max<std::int64_t>(0, width)), ' ');
  }
  const bool first = bound.has(1) && bound[1].truthy();
  const bool blank = bound.has(2) && bound[2].truthy();
  CallArgs none;
  Value lines_value;
  // Python's splitlines drops a final line break. The added one is dropped in its place, so "a\n"
  // splits into "a" and an empty line and keeps its own break in the output.
  call_python_method(state, Value(v.str(state.string_limit()) + "\n"), "splitlines", none, lines_value);
  const auto& lines = items_of(lines_value);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i].as_string();
    if (i > 0) {
      out.push_back('\n');
      // Empty lines stay empty unless `blank` is set: "a\n\nb" with width 2 becomes "a\n\n  b".
      if (blank || !line.empty()) out += indention;
    }
    out += line;
    if (out.size() > state.string_limit()) state.made_string(out.size());
  }
  // The loop skips the first line, which usually continues text already written; `first` adds its
  // indentation afterwards.
  if (first) out.insert(0, indention);
  return make_string(state, std::move(out));
}

Value f_items(RenderState& state, const Value& v, CallArgs& args) {
  bind_arguments("items", args);
  // A missing mapping counts as empty, so a loop over its items runs zero times; a defined value
  // that is no mapping fails.
  if (v.is_undefined()) return Value::list({});
  if (!v.is_map()) template_error("Can only get item pairs from a mapping.");
  CallArgs none;
  Value result;
  call_python_method(state, v, "items", none, result);
  return result;
}

Value f_join(RenderState& state, const Value& v, CallArgs& args) {
  const auto bound = bind_arguments<2>("join", args, {"d", "attribute"});
  const std::string separator = bound.has(0) ? bound[0].str(state.string_limit()) : std::string();
  const Value items = iteration_list(state, v);
  std::string out;
  bool first = true;
  for (const Value& item : items_of(items)) {
    // A flag is needed because `out` may still be empty after the first item: joining "" and "a"
    // with a comma must give ",a".
    if (!first) {
      state.check_string(out.size() + separator.size());
      out += separator;
    }
    first = false;
    if (bound.has(1) && !bound[1].is_none())
      attribute_of(state, item, bound[1]).append_str(out, state.string_limit());
    else
      item.append_str(out, state.string_limit());
  }
  return make_string(state, std::move(out));
}

Value f_length(RenderState&, const Value& v, CallArgs& args) {
  bind_arguments("length", args);
  return Value(static_cast<std::int64_t>(length_of(v)));
}

Value f_list(RenderState& state, const Value& v, CallArgs& args) {
  bind_arguments("list", args);
  const Value items = iteration_list(state, v);
  // A tuple is copied into a new list so that the result has list type; other results of
  // iteration_list are returned directly.
  if (!items.is_tuple()) return items;
  return make_list(state, items_of(items));
}

Value f_lower(RenderState& state, const Value& v, CallArgs& args) {
  bind_arguments("lower", args);
  return make_string(state, unicode::to_lower(v.str(state.string_limit())));
}

Value f_upper(RenderState& state, const Value& v, CallArgs& args) {
  bind_arguments("upper", args);
  return make_string(state, unicode::to_upper(v.str(state.string_limit())));
}

Value f_map(RenderState& state, const Value& v, CallArgs& args) {
  const Value items = iteration_list(state, v);
  std::vector<Value> out;
  out.reserve(items_of(items).size());
  // There are two call forms: `map(attribute="x")` reads an attribute of each item, `map("name",
  // …)` applies a filter. The form must be known before binding, because only the first has fixed
  // parameter names.
  const auto attribute = std::find_if(args.keywords.begin(), args.keywords.end(),
                                      [](const auto& k) { return k.first == "attribute"; });
  if (args.positional.empty() && attribute != args.keywords.end()) {
    const auto bound = bind_arguments<2>("map", args, {"attribute", "default"});
    for (const Value& item : items_of(items)) {
      Value found = attribute_of(state, item, bound[0]);
      // The default replaces undefined results only; an attribute that exists but is none or empty
      // is kept.
      if (found.is_undefined() && bound.has(1) && !bound[1].is_none()) found = bound[1];
      out.push_back(std::move(found));
    }
    return make_list(state, std::move(out));
  }
  if (args.positional.empty()) template_error("map requires a filter argument");
  const std::string name(expect_string("map", args.positional.front()));
  // The name is an ordinary template value and may be computed, so the filter is looked up at
  // render time.
  const FilterFunction filter = state.environment().filter(name);
  if (!filter) template_error("No filter named '{}'.", name);
  for (const Value& item : items_of(items)) {
    CallArgs call;
    // Binding moves values out of the arguments it is given. Each item therefore gets a fresh
    // copy, or the second call would find emptied values. The first positional argument is the
    // filter's name and is left out.
    call.positional.assign(args.positional.begin() + 1, args.positional.end());
    call.keywords = args.keywords;
    out.push_back(filter(state, item, call));
  }
  return make_list(state, std::move(out));
}

template <bool Max>
Value f_min_max(RenderState& state, const Value& v, CallArgs& args) {
  const auto bound = bind_arguments<2>(Max ? "max" : "min", args, {"case_sensitive", "attribute"});
  const bool case_sensitive = bound.has(0) && bound[0].truthy();
  const Value items = iteration_list(state, v);
  const Value* best = nullptr;
  Value best_key;
  for (const Value& item : items_of(items)) {
    Value key = sort_key(bound.has(1) && !bound[1].is_none() ? attribute_of(state, item, bound[1]) : item, case_sensitive);
    // The strict comparison keeps the earliest of equal items: for "a" and "A" without case, both
    // min and max return "a".
    if (!best || (Max ? less_than(best_key, key) : less_than(key, best_key))) {
      // Points into `items`, which lives unchanged until the item is copied on return.
      best = &item;
      best_key = std::move(key);
    }
  }
  if (!best) return Value::undefined("No aggregated item, sequence was empty.");
  return *best;
}

// select / reject / selectattr / rejectattr
template <bool Select, bool Attribute>
Value f_select(RenderState& state, const Value& v, CallArgs& args) {
  const Value items = iteration_list(state, v);
  // Counts the positional arguments used so far. In `selectattr("role", "equalto", "user")` the
  // first is the attribute and the second the test, and "user" is left for the test itself.
  std::size_t next = 0;
  Value attribute;
  if (Attribute) {
    if (args.positional.empty()) template_error("selectattr requires an attribute argument");
    attribute = args.positional[next++];
  }
  std::string test_name;
  if (next < args.positional.size()) test_name = std::string(expect_string("select", args.positional[next++]));
  std::vector<Value> out;
  for (const Value& item : items_of(items)) {
    // The test sees the attribute, but the item as a whole is what gets kept.
    const Value subject = Attribute ? attribute_of(state, item, attribute) : item;
    bool passed;
    // Without a test name the subject's truth decides, so `select` alone drops empty strings and
    // zeros.
    if (test_name.empty()) {
      passed = subject.truthy();
    } else {
      CallArgs call;
      call.positional.assign(args.positional.begin() + static_cast<std::ptrdiff_t>(next), args.positional.end());
      call.keywords = args.keywords;
      passed = run_named_test(state, test_name, subject, call);
    }
    // One comparison serves both directions: `Select` is false for the reject filters, which keep
    // the items that fail the test.
    if (passed == Select) out.push_back(item);
  }
  return make_list(state, std::move(out));
}

Value f_replace(RenderState& state, const Value& v, CallArgs& args) {
  const auto bound = bind_arguments<3>("replace", args, {"old", "new", "count"}, 2);
  CallArgs call;
  // Both texts are converted first, so numbers work too: "11" with replace(1, 2) gives "22". A
  // count of none is left out of the call, like an omitted one.
  call.positional.push_back(Value(bound[0].str(state.string_limit())));
  call.positional.push_back(Value(bound[1].str(state.string_limit())));
  if (bound.has(2) && !bound[2].is_none()) call.positional.push_back(bound[2]);
  Value result;
  call_python_method(state, text_of(state, v), "replace", call, result);
  return result;
}

Value f_reverse(RenderState& state, const Value& v, CallArgs& args) {
  bind_arguments("reverse", args);
  if (v.is_string()) {
    CallArgs none;
    // The slice `[::-1]` keeps a string a string; other input comes out as a list.
    return slice(state, v, Value(), Value(), Value(std::int64_t{-1}));
  }
  const Value items = iteration_list(state, v);
  std::vector<Value> out(items_of(items).rbegin(), items_of(items).rend());
  return make_list(state, std::move(out));
}

Value f_round(RenderState&, const Value& v, CallArgs& args) {
  const auto bound = bind_arguments<2>("round", args, {"precision", "method"});
  const std::int64_t precision = bound.has(0) ? expect_int("round", bound[0]) : 0;
  const std::string_view method = bound.has(1) ? expect_string("round", bound[1]) : "common";
  if (method != "common" && method != "ceil" && method != "floor")
    template_error("method must be 'common', 'ceil' or 'floor'");
  require_defined(v);
  if (!v.is_number()) template_error("type {} doesn't define __round__ method", v.python_type_name());
  if (method == "common") {
    if (!v.is_float()) return Value(v.as_int());
    return Value(python_round(v.as_float(), precision));
  }
  // Shifts the wanted decimals in front of the point, rounds one way and shifts back: 42.55 with
  // precision 1 gives 42.6 for ceil and 42.5 for floor. The result is a float for integer input
  // too.
  const double scale = std::pow(10.0, static_cast<double>(precision));
  const double scaled = v.as_float() * scale;
  return Value((method == "ceil" ? std::ceil(scaled) : std::floor(scaled)) / scale);
}

// Refuses arguments and returns the value itself, without marking it in any way.
Value f_safe(RenderState&, const Value& v, CallArgs& args) {
  bind_arguments("safe", args);
  return v;
}

Value f_sort(RenderState& state, const Value& v, CallArgs& args) {
  const auto bound = bind_arguments<3>("sort", args, {"reverse", "case_sensitive", "attribute"});
  const bool reverse = bound.has(0) && bound[0].truthy();
  const bool case_sensitive = bound.has(1) && bound[1].truthy();
  const Value items = iteration_list(state, v);
  std::vector<std::pair<Value, Value>> keyed;
  // Computes each key once up front, so attribute lookups and lower-casing aren't repeated for
  // every comparison.
  for (const Value& item : items_of(items))
    keyed.emplace_back(sort_key(bound.has(2) && !bound[2].is_none() ? attribute_of(state, item, bound[2]) : item,
                                case_sensitive),
                       item);
  // Python's sort is stable also when reversed.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    // Swapping the operands reverses the order but leaves equal items as they were; reversing the
    // finished list would flip those as well.
    return reverse ? less_than(b.first, a.first) : less_than(a.first, b.first);
  });
  std::vector<Value> out;
  out.reserve(keyed.size());
  for (auto& [key, item] : keyed) out.push_back(std::move(item));
  return make_list(state, std::move(out));
}

Value f_string(RenderState& state, const Value& v, CallArgs& args) {
  bind_arguments("string", args);
  return text_of(state, v);
}

Value f_sum(RenderState& state, const Value& v, CallArgs& args) {
  const auto bound = bind_arguments<2>("sum", args, {"attribute", "start"});
  // This is also the result for an empty input, so summing nothing gives 0 unless `start` says
  // otherwise.
  Value total = bound.get_or(1, Value(std::int64_t{0}));
  const Value items = iteration_list(state, v);
  for (const Value& item : items_of(items)) {
    const Value term = bound.has(0) && !bound[0].is_none() ? attribute_of(state, item, bound[0]) : item;
    // Looks at the running total, so a string given as `start` is refused at the first item.
    if (total.is_string()) template_error("sum() can't sum strings [use ''.join(seq) instead]");
    total = arithmetic(state, BinaryOp::add, total, term);
  }
  return total;
}

// Jinja2's `title`: every word (split at white space, "-", "(", "{", "[",
// "<") gets an upper-case first character and lower-case rest.
Value f_title(RenderState& state, const Value& v, CallArgs& args) {
  bind_arguments("title", args);
  const std::string text = v.str(state.string_limit());
  auto separator = [](char32_t c) {
    return unicode::is_python_space(c) || c == '-' || c == '(' || c == '{' || c == '[' || c == '<';
  };
  std::string out;
  bool word_start = true;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t begin = pos;
    const char32_t c = unicode::next_code_point(text, pos);
    // Takes the bytes of one whole character, because the case functions work on text and a
    // character may span several bytes.
    const std::string_view one = std::string_view(text).substr(begin, pos - begin);
    if (separator(c)) {
      out += one;
      // Only these separators begin a new word, so "foo-bar" becomes "Foo-Bar" while "it's"
      // becomes "It's".
      word_start = true;
    } else {
      out += word_start ? unicode::to_upper(one) : unicode::to_lower(one);
      word_start = false;
    }
  }
  return make_string(state, std::move(out));
}

Value f_tojson(RenderState& state, const Value& v, CallArgs& args) {
  const auto bound = bind_arguments<1>("tojson", args, {"indent"});
  int indent = -1;
  // A given indent is held between 0 and 64, so 1000 becomes 64 and -3 becomes 0; -1 therefore
  // always means that none was given.
  if (bound.has(0) && !bound[0].is_none()) indent = static_cast<int>(std::clamp<std::int64_t>(expect_int("tojson", bound[0]), 0, 64));
  return make_string(state, to_json_text(v, indent, state.string_limit()));
}

Value f_trim(RenderState& state, const Value& v, CallArgs& args) {
  const auto bound = bind_arguments<1>("trim", args, {"chars"});
  CallArgs call;
  // Without `chars` the method is called with no argument and strips white space, as Python's
  // strip does.
  if (bound.has(0)) call.positional.push_back(bound[0]);
  Value result;
  call_python_method(state, text_of(state, v), "strip", call, result);
  return result;
}

Value f_truncate(RenderState& state, const Value& v, CallArgs& args) {
  const auto bound = bind_arguments<4>("truncate", args, {"length", "killwords", "end", "leeway"});
  const std::string text = v.str(state.string_limit());
  const std::int64_t length = bound.has(0) ? expect_int("truncate", bound[0]) : 255;
  const bool kill_words = bound.has(1) && bound[1].truthy();
  const std::string end = bound.has(2) ? bound[2].str(state.string_limit()) : "...";
  const std::int64_t leeway = bound.has(3) && !bound[3].is_none() ? expect_int("truncate", bound[3]) : 5;
  // Lengths are counted in code points, not bytes, so the limit means characters for non-ASCII
  // text too.
  const auto end_length = static_cast<std::int64_t>(unicode::code_point_count(end));
  // The ending counts toward the length, so it must fit; otherwise the cut position below would be
  // negative.
  if (length < end_length) template_error("expected length >= {}, got {}", end_length, length);
  if (leeway < 0) template_error("expected leeway >= 0, got {}", leeway);
  // Text only slightly too long is left whole. With length 10 and the default leeway of 5, 15
  // characters stay as they are, while 16 are cut to 7 plus "...".
  if (static_cast<std::int64_t>(unicode::code_point_count(text)) <= length + leeway) return Value(text);
  // Converts the character position to a byte position, so the cut can't split a multi-byte
  // character.
  std::string head(std::string_view(text).substr(0, unicode::byte_offset(text, static_cast<std::size_t>(length - end_length))));
  // Drops the last, possibly cut word: "hello wo" becomes "hello" before the ending is added. A
  // head without a space is kept whole.
  if (!kill_words) {
    const std::size_t space = head.rfind(' ');
    if (space != std::string::npos) head.resize(space);
  }
  return make_string(state, head + end);
}

Value f_unique(RenderState& state, const Value& v, CallArgs& args) {
  const auto bound = bind_arguments<2>("unique", args, {"case_sensitive", "attribute"});
  const bool case_sensitive = bound.has(0) && bound[0].truthy();
  const Value items = iteration_list(state, v);
  std::vector<Value> out;
  // Holds the keys of the kept items, in the same order as `out`. The first item of each key wins,
  // so "a", "A", "b" gives "a", "b" when case is ignored.
  std::vector<Value> seen;
  for (const Value& item : items_of(items)) {
    Value key = sort_key(bound.has(1) && !bound[1].is_none() ? attribute_of(state, item, bound[1]) : item, case_sensitive);
    // Each item is compared with every kept one: the comparisons are work.
    if (std::any_of(seen.begin(), seen.end(), [&](const Value& s) {
          state.step();
          return equals(s, key);
        }))
      continue;
    seen.push_back(std::move(key));
    out.push_back(item);
  }
  return make_list(state, std::move(out));
}

Value f_wordcount(RenderState& state, const Value& v, CallArgs& args) {
  bind_arguments("wordcount", args);
  const std::string text = v.str(state.string_limit());
  std::int64_t words = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = unicode::next_code_point(text, pos);
    const bool word_char = c == '_' || unicode::is_alpha(c) || unicode::is_numeric(c);
    // Counts the places where a word begins. An apostrophe is no word character, so "don't stop"
    // counts as three words.
    if (word_char && !in_word) ++words;
    in_word = word_char;
  }
  return Value(words);
}

}  // namespace

// Python's `%` formatting with the values taken from a call. Keywords switch the format to named
// fields like "%(x)s"; without them each field takes the next positional argument.
Value percent_format(RenderState& state, std::string_view format, CallArgs& args) {
  std::string out;
  std::size_t next = 0;
  const Map* named = nullptr;
  // Declared outside the branch because `named`, and later `arg`, point into it until the end of
  // the function.
  Map keywords;
  if (!args.keywords.empty()) {
    for (auto& [name, value] : args.keywords) keywords.set(Value(name), value);
    named = &keywords;
  }
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out.push_back(format[i]);
      continue;
    }
    if (++i >= format.size()) template_error("incomplete format");
    const Value* arg = nullptr;
    if (format[i] == '(') {
      const std::size_t close = format.find(')', i);
      if (close == std::string::npos || !named) template_error("format requires a mapping");
      arg = named->find(std::string_view(format).substr(i + 1, close - i - 1));
      if (!arg) template_error("'{}'", format.substr(i + 1, close - i - 1));
      // Moves from the opening parenthesis to the conversion letter: in "%(x)s" that is the s
      // after the closing one.
      i = close + 1;
      if (i >= format.size()) template_error("incomplete format");
    }
    const char conversion = format[i];
    // Handled before an argument is fetched, so "%%" prints a percent sign and uses up no value.
    if (conversion == '%') {
      out.push_back('%');
      continue;
    }
    if (!arg) {
      // Once keywords are given, every conversion needs a name; a plain "%s" fails.
      if (named) template_error("format requires a mapping");
      if (next >= args.positional.size()) template_error("not enough arguments for format string");
      arg = &args.positional[next++];
    }
    switch (conversion) {
      case 's': arg->append_str(out, state.string_limit()); break;
      case 'r': arg->append_repr(out, state.string_limit()); break;
      case 'd':
      case 'i':
        if (!arg->is_number()) template_error("%{} format: a real number is required, not {}", conversion, arg->python_type_name());
        out += std::to_string(arg->is_float() ? static_cast<std::int64_t>(arg->as_float()) : arg->as_int());
        break;
      case 'f': {
        if (!arg->is_number()) template_error("must be real number, not {}", arg->python_type_name());
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%f", arg->as_float());
        out += buffer;
        break;
      }
      // The character right after the percent sign or name must be the conversion itself. Widths
      // and precisions are refused, so "%.2f" fails here on the dot.
      default:
        template_error("unsupported format character '{}'", conversion);
    }
    if (out.size() > state.string_limit()) state.made_string(out.size());
  }
  // Leftover positional values are an error, as in Python, while unused keywords are allowed.
  if (!named && next < args.positional.size()) template_error("not all arguments converted during string formatting");
  return make_string(state, std::move(out));
}

namespace {

// The piped value is the format and the arguments fill it: "%s-%s" with format(1, 2) gives "1-2".
Value f_format(RenderState& state, const Value& v, CallArgs& args) {
  return percent_format(state, v.str(state.string_limit()), args);
}

// Some names share a function: count and length, d and default, and e, escape and forceescape. The
// select and min/max variants are template instances, so a change to one body affects all its
// names.
constexpr NamedFilter filters[] = {
    {"abs", f_abs},
    {"attr", f_attr},
    {"batch", f_batch},
    {"capitalize", f_capitalize},
    {"center", f_center},
    {"count", f_length},
    {"d", f_default},
    {"default", f_default},
    {"dictsort", f_dictsort},
    {"e", f_escape},
    {"escape", f_escape},
    {"first", f_first},
    {"float", f_float},
    {"forceescape", f_escape},
    {"format", f_format},
    {"indent", f_indent},
    {"int", f_int},
    {"items", f_items},
    {"join", f_join},
    {"last", f_last},
    {"length", f_length},
    {"list", f_list},
    {"lower", f_lower},
    {"map", f_map},
    {"max", f_min_max<true>},
    {"min", f_min_max<false>},
    {"reject", f_select<false, false>},
    {"rejectattr", f_select<false, true>},
    {"replace", f_replace},
    {"reverse", f_reverse},
    {"round", f_round},
    {"safe", f_safe},
    {"select", f_select<true, false>},
    {"selectattr", f_select<true, true>},
    {"sort", f_sort},
    {"string", f_string},
    {"sum", f_sum},
    {"title", f_title},
    {"tojson", f_tojson},
    {"trim", f_trim},
    {"truncate", f_truncate},
    {"unique", f_unique},
    {"upper", f_upper},
    {"wordcount", f_wordcount},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const NamedFilter> builtin_filters() { return filters; }

}  // namespace velumi::llm::jinja
