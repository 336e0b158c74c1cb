#pragma once
// The record reader: one table-driven reading of records, lists, fixed
// lists, enumerations, tagged unions and scalars, run over either source
// (request-body bytes or a parsed value), with the wire's failure texts:
//   "missing field `x`", "duplicate field `x`",
//   "invalid type: {found}, expected {expected}",
//   "invalid value: {found}, expected {expected}",
//   "invalid length {n}, expected {expected}",
//   "unknown variant `t`, expected {names}".
//
// A record's reader is a specialisation of Reader<T> with
// `static T read(Source&)`; entry points:
//   read_body<T>(bytes)   -> the record, or an Error with path and position
//   read_value<T>(value)  -> the record, or an Error with the text only
//
// A record reader lists its members once (name and presence class) and
// reads each member's value in a switch:
//
//   static constexpr json::MemberSpec members[] = {
//       {"index", json::Presence::required}, {"score", json::Presence::required}};
//   TopFont out{};
//   json::read_record(src, {"TopFont", members}, [&](std::size_t m) {
//     if (m == 0) out.index = json::read_usize(src); else out.score = json::read_f32(src);
//   });
//
// This file knows nothing of Velumi's records.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/error.h"
#include "base/json/read_failure.h"
#include "base/json/source.h"
#include "base/json/value.h"

namespace velumi::json {

// A non-owning reference to a callable, so the machinery below can live in a
// .cpp without templates or allocations.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
  FunctionRef(F&& f)  // NOLINT: implicit on purpose
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(object_, std::forward<A>(a)...); }

 private:
  void* object_;
  R (*call_)(void*, A...);
};

// ---- presence classes and record tables ----

enum class Presence : std::uint8_t {
  required,            // absent: missing field; null: the type's failure; short sequence: fails
  optional,            // absent or null: none; short sequence: fails (the element must be there)
  optional_defaulted,  // absent or null: none; short sequence: none
  defaulted,           // absent: the default; null: the type's failure; short sequence: the default
};

struct MemberSpec {
  std::string_view name;
  Presence presence;
};

struct RecordSpec {
  std::string_view name;  // "TopFont": expected "struct TopFont"
  std::span<const MemberSpec> members;
};

// Reads a record in its object form (or, given an array, its sequence form).
// The record must already hold its defaults; `read_member(m)` reads the value
// of member m into it (handling null itself for optional members). Unknown
// members are skipped; each failure inside a member gets the member's name
// (or, in the sequence form, its position) as a path step.
void read_record(Source& src, const RecordSpec& spec, FunctionRef<void(std::size_t)> read_member);

// A list: any array; `read_element(i)` reads element i.
void read_list(Source& src, FunctionRef<void(std::size_t)> read_element);

// A fixed list of exactly n elements ("an array of length n").
void read_fixed(Source& src, std::size_t n, FunctionRef<void(std::size_t)> read_element);

// A map: an object; `read_entry(name)` reads the value of each member, in the
// order the source meets them. The name is a path step.
void read_map(Source& src, FunctionRef<void(std::string_view)> read_entry);

// An enumeration without payload: a string holding a name, or an object whose
// single member is named so and holds null. Gives the name's position.
std::size_t read_unit_variant(Source& src, std::span<const std::string_view> names);

// An externally tagged union whose variants all carry a payload: an object of
// one member named after the variant; `read_payload(v)` reads the payload
// (the tag is its path step). A bare name fails with "unit variant" found and
// `payload_expected` ("newtype variant", "struct variant") expected.
std::size_t read_tagged(Source& src, std::span<const std::string_view> names,
                        std::string_view payload_expected, FunctionRef<void(std::size_t)> read_payload);

// ---- scalars ----

void read_null(Source& src);  // null, nothing else ("unit")
bool read_bool(Source& src);  // "a boolean"
std::string read_string(Source& src);  // "a string"
std::optional<std::string> read_optional_string(Source& src);  // null or a string
std::uint8_t read_u8(Source& src);
std::uint32_t read_u32(Source& src);
std::uint64_t read_u64(Source& src);
std::uint64_t read_usize(Source& src);
float read_f32(Source& src);
double read_f64(Source& src);
// An unsigned integer up to `max`; failures quote `expected`.
std::uint64_t read_unsigned(Source& src, std::uint64_t max, std::string_view expected);

// null -> none; anything else read by `read`.
template <class F>
auto read_optional(Source& src, F&& read) -> std::optional<decltype(read())> {
  if (src.peek() == Source::Kind::null) {
    src.read_null();
    return std::nullopt;
  }
  return read();
}

// ---- failures ----

// "invalid type: {found}, expected {expected}", describing the value at hand.
[[noreturn]] void fail_type(Source& src, std::string_view expected);
// The found description of the value at hand ("string \"a\"", "integer `5`",
// "map"...); reads it when it is a scalar.
std::string describe_found(Source& src);
// "unknown variant `t`, expected one of `a`, `b`, `c`".
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names);
// "struct Name with N elements" / "... with 1 element".
std::string sequence_text(std::string_view record, std::size_t members);

// Runs `f` and gives a failure inside it `step` as its outer path step.
template <class F>
decltype(auto) with_step(const PathStep& step, F&& f) {
  try {
    return f();
  } catch (ReadFailure& failure) {
    failure.prepend(step);
    throw;
  }
}

// ---- entry points ----

template <class T>
struct Reader;  // specialise: static T read(Source&)

// Runs `read` over the body bytes, then requires the end of the input.
std::optional<Error> read_body_with(std::string_view bytes, FunctionRef<void(Source&)> read);
std::optional<Error> read_value_with(const Value& value, FunctionRef<void(Source&)> read);

template <class T>
std::expected<T, Error> read_body(std::string_view bytes) {
  std::optional<T> out;
  if (auto e = read_body_with(bytes, [&](Source& s) { out.emplace(Reader<T>::read(s)); })) return std::unexpected(std::move(*e));
  return std::move(*out);
}

template <class T>
std::expected<T, Error> read_value(const Value& value) {
  std::optional<T> out;
  if (auto e = read_value_with(value, [&](Source& s) { out.emplace(Reader<T>::read(s)); })) return std::unexpected(std::move(*e));
  return std::move(*out);
}

}  // namespace velumi::json
