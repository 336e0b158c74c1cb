/*
 * Carries out the template language's operators, lookups, slices, iteration and length on Value
 * objects with Python's semantics. Integers are 64-bit, and a result outside that range is an
 * error instead of wrapping. New strings and lists built by operators go through make_string and
 * make_list, which report their size to the RenderState; where a result could be much larger than
 * its inputs, the size is checked before memory is taken. A failed lookup gives an undefined value
 * carrying a hint, and undefined_error turns that hint into an error when such a value is used as
 * a container.
 */
#include "llm/jinja/operators.h"

#include <cmath>
#include <limits>

#include "llm/jinja/builtins.h"
#include "llm/jinja/python_methods.h"
#include "llm/jinja/render_state.h"
#include "llm/jinja/template_error.h"
#include "llm/jinja/unicode_text.h"

namespace velumi::llm::jinja {
namespace {

std::string_view op_symbol(BinaryOp op) {
  switch (op) {
    case BinaryOp::add: return "+";
    case BinaryOp::subtract: return "-";
    case BinaryOp::multiply: return "*";
    case BinaryOp::divide: return "/";
    case BinaryOp::floor_divide: return "//";
    case BinaryOp::modulo: return "%";
    case BinaryOp::power: return "** or pow()";
    default: return "?";
  }
}

[[noreturn]] void unsupported(BinaryOp op, const Value& a, const Value& b) {
  template_error("unsupported operand type(s) for {}: '{}' and '{}'", op_symbol(op), a.python_type_name(),
                 b.python_type_name());
}

[[noreturn]] void overflow() { template_error("integer result does not fit in 64 bits"); }

// `op` follows the compiler builtins: it returns true on overflow and otherwise leaves the result
// in `r`.
template <class Op>
std::int64_t checked(Op op, std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (op(a, b, &r)) overflow();
  return r;
}

constexpr auto add_op = [](std::int64_t a, std::int64_t b, std::int64_t* r) { return __builtin_add_overflow(a, b, r); };
constexpr auto sub_op = [](std::int64_t a, std::int64_t b, std::int64_t* r) { return __builtin_sub_overflow(a, b, r); };
constexpr auto mul_op = [](std::int64_t a, std::int64_t b, std::int64_t* r) { return __builtin_mul_overflow(a, b, r); };

// Squares the base for each bit of the exponent: 3 to the 5th goes through bases 3, 9, 81 and
// multiplies 3 by 81 to get 243. A negative exponent gives a float, so 2 to the -1 is 0.5.
Value int_power(std::int64_t base, std::int64_t exponent) {
  if (exponent < 0) return Value(std::pow(static_cast<double>(base), static_cast<double>(exponent)));
  std::int64_t result = 1;
  while (exponent > 0) {
    if (exponent & 1) result = checked(mul_op, result, base);
    exponent >>= 1;
    // Squares only while bits remain. For 2 to the 32nd the base reaches 2^32 at the last bit, and
    // one more squaring would report an overflow although the result fits.
    if (exponent > 0) base = checked(mul_op, base, base);
  }
  return Value(result);
}

// Python's float `//` and `%` (divmod with the sign of the divisor).
void float_divmod(double a, double b, double& quotient, double& remainder) {
  double mod = std::fmod(a, b);
  double div = (a - mod) / b;
  if (mod != 0.0) {
    // fmod takes the sign of `a`, Python the sign of `b`. For 7.5 and -2, mod is 1.5 and div is
    // -3; the correction makes them -0.5 and -4, and -4 * -2 - 0.5 is again 7.5.
    if ((b < 0) != (mod < 0)) {
      mod += b;
      div -= 1.0;
    }
  } else {
    // An exact division still leaves a zero with the sign of the divisor.
    mod = std::copysign(0.0, b);
  }
  double floor_div;
  if (div != 0.0) {
    floor_div = std::floor(div);
    // div should be a whole number already, but rounding may put it just below one; floor would
    // then be one too low, and this brings it back.
    if (div - floor_div > 0.5) floor_div += 1.0;
  } else {
    floor_div = std::copysign(0.0, a / b);
  }
  quotient = floor_div;
  remainder = mod;
}

Value repeat(RenderState& state, const Value& sequence, std::int64_t times) {
  if (sequence.is_string()) {
    const std::string_view text = sequence.as_string();
    // A count of zero or less gives an empty result, as in Python. Returning early for empty text
    // also keeps its size from being a zero divisor below.
    if (times <= 0 || text.empty()) return Value(std::string());
    // Dividing the limit avoids a product that could overflow. With a limit of 10 and 3 bytes of
    // text, 10 / 3 allows 3 copies (9 bytes) and refuses a fourth.
    if (static_cast<std::uint64_t>(times) > state.string_limit() / text.size())
      template_error("string would exceed {} bytes", state.string_limit());
    std::string out;
    out.reserve(text.size() * static_cast<std::size_t>(times));
    for (std::int64_t i = 0; i < times; ++i) out += text;
    return make_string(state, std::move(out));
  }
  const List& list = sequence.as_list();
  // Keeps the tuple flag, so repeating a tuple gives a tuple even when it is empty.
  if (times <= 0 || list.items.empty()) return Value::list({}, list.tuple);
  if (static_cast<std::uint64_t>(times) > state.limits().max_list_length / list.items.size())
    template_error("list would exceed {} items", state.limits().max_list_length);
  std::vector<Value> items;
  items.reserve(list.items.size() * static_cast<std::size_t>(times));
  for (std::int64_t i = 0; i < times; ++i) items.insert(items.end(), list.items.begin(), list.items.end());
  return make_list(state, std::move(items), list.tuple);
}

// Python's order of two values of the same comparable kind: <0, 0, >0.
int compare(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    // Two non-floats are compared as integers, because doubles cannot tell all integers above 2^53
    // apart.
    if (!a.is_float() && !b.is_float()) return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
    const double x = a.as_float();
    const double y = b.as_float();
    return x < y ? -1 : x > y ? 1 : 0;  // NaN compares as neither
  }
  if (a.is_string() && b.is_string()) {
    // Byte order is enough here: UTF-8 sorts the same way as the code points it encodes.
    const int c = a.as_string().compare(b.as_string());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.is_list() && b.is_list() && a.is_tuple() == b.is_tuple()) {
    const auto& x = a.as_list().items;
    const auto& y = b.as_list().items;
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
      // The first unequal pair decides: [1, 5] is greater than [1, 3, 9] because 5 > 3. If one
      // list is a prefix of the other, the shorter one comes first.
      if (equals(x[i], y[i])) continue;
      return less_than(x[i], y[i]) ? -1 : 1;
    }
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  // An undefined operand is dealt with here, before its type name would go into the message about
  // unsupported types.
  require_defined(a);
  require_defined(b);
  template_error("'<' not supported between instances of '{}' and '{}'", a.python_type_name(), b.python_type_name());
}

// Python's index normalisation of one slice bound.
std::int64_t slice_bound(const Value& v, std::int64_t length, std::int64_t step, bool is_start) {
  if (v.is_undefined() || v.is_none()) {
    if (step > 0) return is_start ? 0 : length;
    return is_start ? length - 1 : -1;
  }
  std::int64_t i = v.as_int();
  if (i < 0) {
    i += length;
    if (i < 0) i = step < 0 ? -1 : 0;
  } else if (i >= length) {
    i = step < 0 ? length - 1 : length;
  }
  return i;
}

bool valid_index(const Value& v) { return v.is_undefined() || v.is_none() || v.is_int() || v.is_bool(); }

std::string repr_of(std::string_view text) { return Value(text).repr(); }

}  // namespace

// Both paths end in template_error, which does not return, so the switch cases calling this need
// no break.
void undefined_error(const Value& undefined) {
  const std::string_view hint = undefined.undefined_hint();
  if (hint.empty()) template_error("value is undefined");
  template_error(std::string(hint));
}

// Reports the finished string's size to the state before wrapping it. Code that could build
// something large has to check beforehand, as this runs when the text already exists.
Value make_string(RenderState& state, std::string text) {
  state.made_string(text.size());
  return Value(std::move(text));
}

Value make_list(RenderState& state, std::vector<Value> items, bool tuple) {
  state.made_list(items.size());
  return Value::list(std::move(items), tuple);
}

// For lists whose items each own a fresh string: the state is told a larger cost per item than
// make_list reports.
Value make_string_list(RenderState& state, std::vector<Value> items) {
  // A string of its own costs its shared block and `std::string`, about 64
  // bytes, besides its text.
  constexpr std::size_t own_string_bytes = 64;
  state.made_list(items.size(), sizeof(Value) + own_string_bytes);
  return Value::list(std::move(items));
}

// Evaluates one binary operator on defined operands. Within each case the integer path comes
// first, then floats, then sequences, so a float is used only when at least one number is a float;
// division is the exception.
Value arithmetic(RenderState& state, BinaryOp op, const Value& a, const Value& b) {
  require_defined(a);
  require_defined(b);
  const bool numbers = a.is_number() && b.is_number();
  const bool ints = numbers && !a.is_float() && !b.is_float();
  switch (op) {
    case BinaryOp::add:
      if (ints) return Value(checked(add_op, a.as_int(), b.as_int()));
      if (numbers) return Value(a.as_float() + b.as_float());
      if (a.is_string() && b.is_string()) {
        // The limit is checked on the sum of the sizes before the buffer is reserved.
        state.check_string(a.as_string().size() + b.as_string().size());
        std::string out;
        out.reserve(a.as_string().size() + b.as_string().size());
        out += a.as_string();
        out += b.as_string();
        return make_string(state, std::move(out));
      }
      // A list and a tuple do not mix; such a pair falls through to the messages below, as in
      // Python.
      if (a.is_list() && b.is_list() && a.is_tuple() == b.is_tuple()) {
        state.check_list(a.as_list().items.size() + b.as_list().items.size());
        std::vector<Value> items = a.as_list().items;
        items.insert(items.end(), b.as_list().items.begin(), b.as_list().items.end());
        return make_list(state, std::move(items), a.is_tuple());
      }
      if (a.is_string()) template_error("can only concatenate str (not \"{}\") to str", b.python_type_name());
      if (a.is_list())
        template_error("can only concatenate {} (not \"{}\") to {}", a.python_type_name(), b.python_type_name(),
                       a.python_type_name());
      unsupported(op, a, b);
    case BinaryOp::subtract:
      if (ints) return Value(checked(sub_op, a.as_int(), b.as_int()));
      if (numbers) return Value(a.as_float() - b.as_float());
      unsupported(op, a, b);
    case BinaryOp::multiply:
      if (ints) return Value(checked(mul_op, a.as_int(), b.as_int()));
      if (numbers) return Value(a.as_float() * b.as_float());
      // The sequence may stand on either side, so 3 * "ab" works like "ab" * 3. A float count is
      // not accepted, even a whole one.
      if ((a.is_string() || a.is_list()) && (b.is_int() || b.is_bool())) return repeat(state, a, b.as_int());
      if ((b.is_string() || b.is_list()) && (a.is_int() || a.is_bool())) return repeat(state, b, a.as_int());
      unsupported(op, a, b);
    case BinaryOp::divide:
      // Division gives a float even for two integers: 4 / 2 is 2.0.
      if (!numbers) unsupported(op, a, b);
      if (b.as_float() == 0.0) template_error("division by zero");
      return Value(a.as_float() / b.as_float());
    case BinaryOp::floor_divide:
    case BinaryOp::modulo: {
      if (!numbers) {
        // For a string on the left, % is Python's formatting. A tuple supplies several arguments
        // and a map supplies named ones, while anything else, a list included, is one argument.
        if (op == BinaryOp::modulo && a.is_string()) {
          CallArgs args;
          if (b.is_tuple()) {
            args.positional = b.as_list().items;
          } else if (b.is_map()) {
            // The names are views of the map's own keys, so `b` has to stay alive until
            // percent_format returns. Entries with other kinds of key are left out.
            for (const auto& [key, value] : b.as_map().entries)
              if (key.is_string()) args.keywords.emplace_back(key.as_string(), value);
          } else {
            args.positional.push_back(b);
          }
          return percent_format(state, a.as_string(), args);
        }
        unsupported(op, a, b);
      }
      if (ints) {
        const std::int64_t x = a.as_int();
        const std::int64_t y = b.as_int();
        if (y == 0) template_error("integer division or modulo by zero");
        // The one quotient that does not fit in 64 bits, and undefined behaviour in C++ for both /
        // and %. The remainder is mathematically 0, so only floor division reports an overflow.
        if (x == std::numeric_limits<std::int64_t>::min() && y == -1) {
          if (op == BinaryOp::modulo) return Value(std::int64_t{0});
          overflow();
        }
        std::int64_t q = x / y;
        std::int64_t r = x % y;
        // C++ truncates toward zero, Python rounds down. -7 by 2 gives q = -3 and r = -1,
        // corrected to -4 and 1; the remainder thus takes the sign of the divisor.
        if (r != 0 && ((r < 0) != (y < 0))) {
          --q;
          r += y;
        }
        return Value(op == BinaryOp::floor_divide ? q : r);
      }
      if (b.as_float() == 0.0) template_error(op == BinaryOp::modulo ? "float modulo" : "float floor division by zero");
      double q, r;
      float_divmod(a.as_float(), b.as_float(), q, r);
      return Value(op == BinaryOp::floor_divide ? q : r);
    }
    case BinaryOp::power: {
      if (!numbers) unsupported(op, a, b);
      if (ints) {
        // Has to come before int_power, whose negative branch would hand 0 to std::pow and get
        // infinity.
        if (a.as_int() == 0 && b.as_int() < 0) template_error("0.0 cannot be raised to a negative power");
        return int_power(a.as_int(), b.as_int());
      }
      const double x = a.as_float();
      const double y = b.as_float();
      if (x == 0.0 && y < 0) template_error("0.0 cannot be raised to a negative power");
      // std::pow would return NaN here, so the case is reported as an error instead.
      if (x < 0 && y != std::floor(y)) template_error("a negative number raised to a fractional power is not real");
      const double r = std::pow(x, y);
      // An infinite result from finite operands means overflow, as with 10.0 to the power 400. An
      // infinity that was already an operand may pass through.
      if (std::isinf(r) && std::isfinite(x) && std::isfinite(y)) template_error("numerical result out of range");
      return Value(r);
    }
    default:
      unsupported(op, a, b);
  }
}

Value negate(const Value& v) {
  require_defined(v);
  if (v.is_float()) return Value(-v.as_float());
  if (v.is_number()) {
    // The smallest 64-bit integer has no positive counterpart, so negating it would overflow.
    if (v.as_int() == std::numeric_limits<std::int64_t>::min()) overflow();
    return Value(-v.as_int());
  }
  template_error("bad operand type for unary -: '{}'", v.python_type_name());
}

Value unary_plus(const Value& v) {
  require_defined(v);
  if (v.is_float()) return v;
  // Rebuilt from as_int rather than returned as it is, so the result is a plain integer whatever
  // non-float number came in.
  if (v.is_number()) return Value(v.as_int());
  template_error("bad operand type for unary +: '{}'", v.python_type_name());
}

// Joins the text forms of both values in one buffer, so unlike `+` it accepts operands of
// different types.
Value concat(RenderState& state, const Value& a, const Value& b) {
  std::string out;
  a.append_str(out, state.string_limit());
  b.append_str(out, state.string_limit());
  return make_string(state, std::move(out));
}

bool less_than(const Value& a, const Value& b) { return compare(a, b) < 0; }

// Tests for a substring, an equal list item or a map key, depending on the container. An undefined
// container holds nothing and gives false instead of an error.
bool contains(const Value& container, const Value& item) {
  switch (container.kind()) {
    case Value::Kind::string:
      if (!item.is_string())
        template_error("'in <string>' requires string as left operand, not {}", item.python_type_name());
      return container.as_string().find(item.as_string()) != std::string_view::npos;
    case Value::Kind::list:
      for (const Value& v : container.as_list().items)
        if (equals(v, item)) return true;
      return false;
    case Value::Kind::map:
      // Rejects keys Python could not hash before looking them up, so `[1] in map` is an error and
      // not merely false.
      if (item.is_list() && !item.is_tuple()) template_error("unhashable type: 'list'");
      if (item.is_map()) template_error("unhashable type: 'dict'");
      return container.as_map().find(item) != nullptr;
    case Value::Kind::undefined:
      return false;
    default:
      template_error("argument of type '{}' is not iterable", container.python_type_name());
  }
}

// The dotted form `obj.name`. On a map an enabled Python method wins over an entry of the same
// name, so `d.items` is the method even if the map has a key "items"; get_item looks in the
// opposite order.
Value get_attribute(RenderState& state, const Value& obj, std::string_view name) {
  switch (obj.kind()) {
    case Value::Kind::undefined:
      undefined_error(obj);
    case Value::Kind::object:
      return obj.as_object().get_attr(name);
    case Value::Kind::map:
      if (state.environment().python_methods() && has_python_method(obj, name)) return bound_python_method(obj, name);
      if (const Value* found = obj.as_map().find(name)) return *found;
      break;
    case Value::Kind::string:
    case Value::Kind::list:
      if (state.environment().python_methods() && has_python_method(obj, name)) return bound_python_method(obj, name);
      break;
    default:
      break;
  }
  // None gets wording of its own. The result is an undefined value and not an error, so a template
  // can still test whether the attribute exists.
  if (obj.is_none()) return Value::undefined(fmt::format("'None' has no attribute {}", repr_of(name)));
  return Value::undefined(fmt::format("'{}' has no attribute {}", obj.type_description(), repr_of(name)));
}

// The subscript form `obj[key]`. It first tries the key as an index or map entry, then a string
// key as an attribute or method name, and finally returns an undefined value with a hint.
Value get_item(RenderState& state, const Value& obj, const Value& key) {
  switch (obj.kind()) {
    case Value::Kind::undefined:
      undefined_error(obj);
    case Value::Kind::list:
      if (key.is_int() || key.is_bool()) {
        const auto& items = obj.as_list().items;
        std::int64_t i = key.as_int();
        const auto n = static_cast<std::int64_t>(items.size());
        // Negative indices count from the end: with three items, -1 becomes 2. One that is still
        // out of range leaves the switch and ends as undefined.
        if (i < 0) i += n;
        if (i >= 0 && i < n) return items[static_cast<std::size_t>(i)];
      }
      break;
    case Value::Kind::string:
      if (key.is_int() || key.is_bool()) {
        const std::string_view text = obj.as_string();
        std::int64_t i = key.as_int();
        const bool ascii = unicode::is_ascii(text);
        // Strings are indexed by code point. In ASCII text bytes and code points coincide, which
        // saves the search for a byte offset.
        const auto n = static_cast<std::int64_t>(ascii ? text.size() : unicode::code_point_count(text));
        if (i < 0) i += n;
        if (i >= 0 && i < n) {
          if (ascii) return Value(text.substr(static_cast<std::size_t>(i), 1));
          std::size_t begin = unicode::byte_offset(text, static_cast<std::size_t>(i));
          std::size_t end = begin;
          unicode::next_code_point(text, end);
          return Value(text.substr(begin, end - begin));
        }
      }
      break;
    case Value::Kind::map:
      if (const Value* found = obj.as_map().find(key)) return *found;
      break;
    default:
      break;
  }
  // Reached when the direct lookup found nothing, so a map's own entry hides a method of the same
  // name here.
  if (key.is_string()) {
    const std::string_view name = key.as_string();
    if (obj.is_object()) {
      Value attr = obj.as_object().get_attr(name);
      // An undefined attribute is not returned directly, so that the message below can name the
      // object and the attribute.
      if (!attr.is_undefined()) return attr;
    } else if ((obj.is_string() || obj.is_list() || obj.is_map()) && state.environment().python_methods() &&
               has_python_method(obj, name)) {
      return bound_python_method(obj, name);
    }
    if (obj.is_none()) return Value::undefined(fmt::format("'None' has no attribute {}", repr_of(name)));
    return Value::undefined(fmt::format("'{}' has no attribute {}", obj.type_description(), repr_of(name)));
  }
  return Value::undefined(fmt::format("{} has no element {}", obj.type_description(), key.repr(state.string_limit())));
}

Value slice(RenderState& state, const Value& obj, const Value& start, const Value& stop, const Value& step_value) {
  if (obj.is_undefined()) undefined_error(obj);
  // A bound of another type, such as a float or a string, gives an undefined value and not an
  // error.
  if (!valid_index(start) || !valid_index(stop) || !valid_index(step_value))
    return Value::undefined(fmt::format("{} has no element slice", obj.type_description()));
  // An omitted step is 1. Zero is refused because the loops below would not advance.
  const std::int64_t step = step_value.is_undefined() || step_value.is_none() ? 1 : step_value.as_int();
  if (step == 0) template_error("slice step cannot be zero");
  if (obj.is_list()) {
    const auto& items = obj.as_list().items;
    const auto n = static_cast<std::int64_t>(items.size());
    const std::int64_t from = slice_bound(start, n, step, true);
    const std::int64_t to = slice_bound(stop, n, step, false);
    std::vector<Value> out;
    for (std::int64_t i = from; step > 0 ? i < to : i > to; i += step) out.push_back(items[static_cast<std::size_t>(i)]);
    return make_list(state, std::move(out), obj.is_tuple());
  }
  if (obj.is_string()) {
    const std::string_view text = obj.as_string();
    const bool ascii = unicode::is_ascii(text);
    // Byte offsets of every code point (and the end), unless ASCII.
    std::vector<std::size_t> offsets;
    if (!ascii) {
      for (std::size_t pos = 0; pos < text.size();) {
        offsets.push_back(pos);
        unicode::next_code_point(text, pos);
      }
      offsets.push_back(text.size());
    }
    // Offsets hold one extra entry for the end, hence the minus one. For "aé" they are 0, 1 and 3:
    // n is 2, and the slice from 1 to 2 takes bytes 1 up to 3.
    const auto n = static_cast<std::int64_t>(ascii ? text.size() : offsets.size() - 1);
    const std::int64_t from = slice_bound(start, n, step, true);
    const std::int64_t to = slice_bound(stop, n, step, false);
    std::string out;
    if (step == 1) {
      // A start at or behind the stop gives an empty string; without the test e - b would wrap
      // around.
      if (from < to) {
        const auto b = static_cast<std::size_t>(from);
        const auto e = static_cast<std::size_t>(to);
        out = ascii ? std::string(text.substr(b, e - b)) : std::string(text.substr(offsets[b], offsets[e] - offsets[b]));
      }
    } else {
      for (std::int64_t i = from; step > 0 ? i < to : i > to; i += step) {
        const auto k = static_cast<std::size_t>(i);
        if (ascii)
          out.push_back(text[k]);
        else
          out.append(text.substr(offsets[k], offsets[k + 1] - offsets[k]));
      }
    }
    return make_string(state, std::move(out));
  }
  if (obj.is_map()) template_error("unhashable type: 'slice'");
  return Value::undefined(fmt::format("{} has no element slice", obj.type_description()));
}

// Turns a value into the list a loop walks over. A list is returned as it is, a map gives its keys
// in entry order, a string its characters, and an undefined value an empty list, so looping over
// it does nothing.
Value iteration_list(RenderState& state, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::list:
      return v;
    case Value::Kind::undefined:
      return Value::list({});
    case Value::Kind::map: {
      std::vector<Value> keys;
      keys.reserve(v.as_map().size());
      for (const auto& [key, value] : v.as_map().entries) keys.push_back(key);
      return make_list(state, std::move(keys));
    }
    case Value::Kind::string: {
      // One item a character, each a string of its own: counted before any
      // is made.
      const std::string_view text = v.as_string();
      const std::size_t count = unicode::code_point_count(text);
      state.check_list(count);
      std::vector<Value> chars;
      chars.reserve(count);
      for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t begin = pos;
        unicode::next_code_point(text, pos);
        // Cuts at code point borders, so a character of several bytes becomes one item.
        chars.emplace_back(text.substr(begin, pos - begin));
      }
      return make_string_list(state, std::move(chars));
    }
    default:
      template_error("'{}' object is not iterable", v.python_type_name());
  }
}

// Counts code points for a string, so "é" has length 1 although it takes two bytes in UTF-8. An
// undefined value has length 0, matching the empty list that iteration_list gives for it.
std::size_t length_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::undefined: return 0;
    case Value::Kind::string: return unicode::code_point_count(v.as_string());
    case Value::Kind::list: return v.as_list().items.size();
    case Value::Kind::map: return v.as_map().size();
    default: template_error("object of type '{}' has no len()", v.python_type_name());
  }
}

}  // namespace velumi::llm::jinja
