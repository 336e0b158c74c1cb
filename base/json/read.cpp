/*
 * Reads records, lists, maps, variants and scalars through the Source interface, so the same code
 * serves body bytes and parsed values. Readers look at the kind with peek before they consume,
 * which leaves a mismatched value in place for fail_type to describe. Container readers drive the
 * source and call back for each value. A mismatch travels as a ReadFailure exception, and the
 * levels it unwinds through prepend their own step, so the path ends up outermost first.
 * read_body_with and read_value_with pick the source and turn that exception into a returned
 * Error.
 */
#include "base/json/read.h"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/json/body_source.h"
#include "base/json/float_text.h"
#include "base/json/value_source.h"
#include "base/json/writer.h"
#include "base/text/excerpt.h"

namespace velumi::json {

// Consumes a scalar to describe it, so the caller can't read that value again and is expected to
// fail next. An array or object is named by its opening alone, without reading its content.
std::string describe_found(Source& src) {
  switch (src.peek()) {
    case Source::Kind::null: src.read_null(); return "null";
    case Source::Kind::boolean: return src.read_bool() ? "boolean `true`" : "boolean `false`";
    case Source::Kind::number: {
      const Number n = src.read_number();
      switch (n.form) {
        case Number::Form::u64: return fmt::format("integer `{}`", n.u);
        case Number::Form::i64: return fmt::format("integer `{}`", n.i);
        case Number::Form::f64: return fmt::format("floating point `{}`", found_float_text(n.f));
      }
      return {};
    }
    case Source::Kind::string: {
      std::string out = "string ";
      append_quoted(out, quoted_excerpt(src.read_string()));
      return out;
    }
    case Source::Kind::array: src.examine_opening(); return "sequence";
    case Source::Kind::object: src.examine_opening(); return "map";
  }
  return {};
}

void fail_type(Source& src, std::string_view expected) {
  // The value is read before the mismatch is raised, so a failure thrown by that read comes out in
  // place of the type message.
  std::string found = describe_found(src);
  src.fail(fmt::format("invalid type: {}, expected {}", found, expected));
  // Relies on fail always throwing; if it returned, reaching this point would be undefined
  // behaviour.
  std::unreachable();
}

// The wording follows the number of names: two give "expected `box` or `ring`", three or more give
// "expected one of" and a comma-separated list.
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names) {
  std::string out = fmt::format("unknown variant `{}`, ", quoted_excerpt(name));
  if (names.empty()) return out + "there are no variants";
  out += "expected ";
  if (names.size() == 1) return out + fmt::format("`{}`", names[0]);
  if (names.size() == 2) return out + fmt::format("`{}` or `{}`", names[0], names[1]);
  out += "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) out += ", ";
    out += fmt::format("`{}`", names[k]);
  }
  return out;
}

std::string sequence_text(std::string_view record, std::size_t members) {
  return fmt::format("struct {} with {} element{}", record, members, members == 1 ? "" : "s");
}

// The object form matches members by name in whatever order they arrive; the sequence form takes
// them in table order. In both, read_member has to consume exactly one value, or the source is out
// of step for the next member.
void read_record(Source& src, const RecordSpec& spec, FunctionRef<void(std::size_t)> read_member) {
  const auto n = spec.members.size();
  const auto kind = src.peek();
  if (kind == Source::Kind::object) {
    // Bit m is set once member m has been met, so members 0 and 2 give binary 101. A 64th index
    // would shift past the width of the mask.
    std::uint64_t seen = 0;  // records have fewer than 64 members
    src.begin_object();
    while (auto name = src.next_key()) {
      std::size_t m = 0;
      while (m < n && spec.members[m].name != *name) ++m;
      // No table entry has this name. Unknown members leave no bit in the mask, so a repeated one
      // is skipped again, not refused.
      if (m == n) {
        // The name's view dies with the next string read; keep a copy for
        // the path of a failure inside the skipped value.
        std::string skipped(*name);
        src.read_colon();
        try {
          src.skip_value();
        } catch (ReadFailure& failure) {
          failure.prepend(std::move(skipped));
          throw;
        }
        continue;
      }
      // Checked before the colon and the value are read, so the second value never overwrites the
      // first. Being outside the try below, the failure names the member in its message, not as a
      // path step.
      if (seen & (std::uint64_t{1} << m)) src.fail(fmt::format("duplicate field `{}`", spec.members[m].name));
      seen |= std::uint64_t{1} << m;
      src.read_colon();
      try {
        read_member(m);
      } catch (ReadFailure& failure) {
        failure.prepend(std::string(spec.members[m].name));
        throw;
      }
    }
    // Runs in table order, so of several missing members the first one in the table is reported.
    // Absent members of the other classes keep what the record already held.
    for (std::size_t m = 0; m < n; ++m)
      if (!(seen & (std::uint64_t{1} << m)) && spec.members[m].presence == Presence::required)
        src.fail(fmt::format("missing field `{}`", spec.members[m].name));
    return;
  }
  if (kind != Source::Kind::array) fail_type(src, fmt::format("struct {}", spec.name));
  src.begin_array();
  for (std::size_t m = 0; m < n; ++m) {
    if (!src.next_element()) {
      // The array ended before member m, so every remaining member must tolerate absence. The
      // length reported is the position of the first that does not: with two elements for the fuzz
      // target's Sample, members 2 and 3 pass, and the optional "count" fails with "invalid length
      // 4".
      for (std::size_t rest = m; rest < n; ++rest) {
        const auto p = spec.members[rest].presence;
        if (p == Presence::required || p == Presence::optional)
          src.fail(fmt::format("invalid length {}, expected {}", rest, sequence_text(spec.name, n)));
      }
      return;
    }
    try {
      read_member(m);
    } catch (ReadFailure& failure) {
      failure.prepend(m);
      throw;
    }
  }
  // The loop stopped at n elements without asking for the end, so one more call is needed to
  // detect a surplus element.
  if (src.next_element()) src.fail_too_long();
}

// An empty array is accepted and never calls read_element.
void read_list(Source& src, FunctionRef<void(std::size_t)> read_element) {
  if (src.peek() != Source::Kind::array) fail_type(src, "a sequence");
  src.begin_array();
  for (std::size_t i = 0; src.next_element(); ++i) {
    try {
      read_element(i);
    } catch (ReadFailure& failure) {
      failure.prepend(i);
      throw;
    }
  }
}

void read_fixed(Source& src, std::size_t n, FunctionRef<void(std::size_t)> read_element) {
  if (src.peek() != Source::Kind::array) fail_type(src, fmt::format("an array of length {}", n));
  src.begin_array();
  for (std::size_t i = 0; i < n; ++i) {
    // Here i equals the number of elements already read: [7] with n = 2 fails with "invalid length
    // 1, expected an array of length 2".
    if (!src.next_element()) src.fail(fmt::format("invalid length {}, expected an array of length {}", i, n));
    try {
      read_element(i);
    } catch (ReadFailure& failure) {
      failure.prepend(i);
      throw;
    }
  }
  if (src.next_element()) src.fail_too_long();
}

void read_map(Source& src, FunctionRef<void(std::string_view)> read_entry) {
  if (src.peek() != Source::Kind::object) fail_type(src, "a map");
  src.begin_object();
  while (auto name = src.next_key()) {
    // Copied because the view from next_key does not survive the next string read, while the key
    // is still needed for the path if the entry fails.
    std::string key(*name);
    try {
      // Inside the try, unlike in read_record, so a failure at the colon carries the key too.
      // Repeated keys are not refused here; read_entry is simply called again.
      src.read_colon();
      read_entry(key);
    } catch (ReadFailure& failure) {
      failure.prepend(std::move(key));
      throw;
    }
  }
}

namespace {

std::size_t match_variant(Source& src, std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t v = 0; v < names.size(); ++v)
    if (names[v] == name) return v;
  src.fail(unknown_variant_text(name, names));
  std::unreachable();
}

}  // namespace

// Accepts both "box" and {"box": null} for the variant box, and returns the same position for
// either.
std::size_t read_unit_variant(Source& src, std::span<const std::string_view> names) {
  const auto kind = src.peek();
  if (kind == Source::Kind::string) return match_variant(src, src.read_string(), names);
  if (kind != Source::Kind::object) src.fail_not_variant();
  const std::size_t v = match_variant(src, src.begin_variant(), names);
  src.read_colon();
  // A payload other than null fails without the variant's name as a path step, whereas read_tagged
  // adds it.
  if (src.peek() != Source::Kind::null) fail_type(src, "unit");
  src.read_null();
  src.end_variant();
  return v;
}

std::size_t read_tagged(Source& src, std::span<const std::string_view> names,
                        std::string_view payload_expected, FunctionRef<void(std::size_t)> read_payload) {
  const auto kind = src.peek();
  if (kind == Source::Kind::string) {
    // Called for its failure only: an unknown name is reported as an unknown variant, and a known
    // one goes on to fail for lacking a payload.
    match_variant(src, src.read_string(), names);
    src.fail(fmt::format("invalid type: unit variant, expected {}", payload_expected));
  }
  if (kind != Source::Kind::object) src.fail_not_variant();
  const std::size_t v = match_variant(src, src.begin_variant(), names);
  src.read_colon();
  try {
    read_payload(v);
  } catch (ReadFailure& failure) {
    failure.prepend(std::string(names[v]));
    throw;
  }
  // Outside the try, so a failure while closing the object does not get the tag as a step.
  src.end_variant();
  return v;
}

void read_null(Source& src) {
  if (src.peek() != Source::Kind::null) fail_type(src, "unit");
  src.read_null();
}

bool read_bool(Source& src) {
  if (src.peek() != Source::Kind::boolean) fail_type(src, "a boolean");
  return src.read_bool();
}

std::optional<std::string> read_optional_string(Source& src) {
  return read_optional(src, [&] { return read_string(src); });
}

std::string read_string(Source& src) {
  if (src.peek() != Source::Kind::string) fail_type(src, "a string");
  return std::string(src.read_string());
}

// With max 255 and "u8" expected, 300 and -1 fail as invalid values, but 1.0 fails as an invalid
// type, because a floating-point form is refused even when its value is whole. The number is
// already consumed by then, so the messages are built here and not by fail_type.
std::uint64_t read_unsigned(Source& src, std::uint64_t max, std::string_view expected) {
  if (src.peek() != Source::Kind::number) fail_type(src, expected);
  const Number n = src.read_number();
  switch (n.form) {
    case Number::Form::u64:
      if (n.u > max) src.fail(fmt::format("invalid value: integer `{}`, expected {}", n.u, expected));
      return n.u;
    case Number::Form::i64:
      src.fail(fmt::format("invalid value: integer `{}`, expected {}", n.i, expected));
      std::unreachable();
    case Number::Form::f64:
      src.fail(fmt::format("invalid type: floating point `{}`, expected {}", found_float_text(n.f), expected));
  }
  return 0;
}

// The limit passed to read_unsigned is what keeps the narrowing casts here from dropping bits.
std::uint8_t read_u8(Source& src) { return static_cast<std::uint8_t>(read_unsigned(src, 0xFF, "u8")); }
std::uint32_t read_u32(Source& src) { return static_cast<std::uint32_t>(read_unsigned(src, 0xFFFF'FFFF, "u32")); }
std::uint64_t read_u64(Source& src) { return read_unsigned(src, std::numeric_limits<std::uint64_t>::max(), "u64"); }
std::uint64_t read_usize(Source& src) { return read_unsigned(src, std::numeric_limits<std::uint64_t>::max(), "usize"); }

// Accepts integer forms too; those beyond 2^53 may be rounded to the nearest double.
double read_f64(Source& src) {
  if (src.peek() != Source::Kind::number) fail_type(src, "f64");
  return src.read_number().as_double();
}

float read_f32(Source& src) {
  if (src.peek() != Source::Kind::number) fail_type(src, "f32");
  const Number n = src.read_number();
  // Integers convert straight to float; going through as_double could round twice and give a
  // different result.
  switch (n.form) {
    case Number::Form::u64: return static_cast<float>(n.u);
    case Number::Form::i64: return static_cast<float>(n.i);
    case Number::Form::f64: return static_cast<float>(n.f);  // beyond the range: an infinity of the sign
  }
  return 0;
}

// Only ReadFailure becomes a returned Error; other exceptions, such as a failed allocation, pass
// through to the caller.
std::optional<Error> read_body_with(std::string_view bytes, FunctionRef<void(Source&)> read) {
  try {
    BodySource src(bytes);
    read(src);
    // Runs after a successful read only, so a failure inside the record takes precedence over
    // leftover input.
    src.finish();
    return std::nullopt;
  } catch (ReadFailure& failure) {
    return std::move(failure.error);
  }
}

std::optional<Error> read_value_with(const Value& value, FunctionRef<void(Source&)> read) {
  try {
    ValueSource src(value);
    read(src);
    return std::nullopt;
  } catch (ReadFailure& failure) {
    // The value reader reports the text alone.
    failure.error.path.clear();
    return std::move(failure.error);
  }
}

}  // namespace velumi::json
