#pragma once
// The document model of our TOML 1.1 reader: tables of keys, arrays and
// scalar values, each with the byte range of its text in the source, so that
// the readers built on top (the configuration file, "project.toml") can
// point their failures at the offending text.
//
// Integers keep up to 128 bits with their sign, beyond TOML's own 64, so a
// reader can tell "fits u64" from "fits i128" and describe out-of-range
// values exactly.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velumi::toml {

// A byte range [begin, end) of the source text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

// An integer literal's value: magnitude and sign, at most 128 bits of
// magnitude (the parser refuses anything larger).
struct Integer {
  unsigned __int128 magnitude = 0;
  bool negative = false;

  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  bool fits_i64() const { return as_i64().has_value(); }
  bool fits_u64() const { return as_u64().has_value(); }
  bool fits_i128() const;
  // The value in decimal, with a leading "-" when negative.
  std::string to_string() const;
  bool operator==(const Integer&) const = default;
};

// A date, time or date-time value, kept as written; the four kinds of TOML.
struct DateTime {
  enum class Kind { OffsetDateTime, LocalDateTime, LocalDate, LocalTime };
  Kind kind = Kind::OffsetDateTime;
  std::string text;
  bool operator==(const DateTime&) const = default;
};

struct Value;
struct TableEntry;

// A table. Entries stay in the order they were written; lookups go through
// an index by key.
class Table {
 public:
  // How the table came to be; the parser uses it to enforce the rules on
  // defining and extending tables, readers may ignore it.
  enum class Origin { Root, Implicit, Header, Dotted, Inline, ArrayEntry };

  Origin origin = Origin::Implicit;

  const std::vector<TableEntry>& entries() const { return entries_; }
  // The entries in ascending byte order of their keys.
  std::vector<const TableEntry*> entries_by_key() const;
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool empty() const;
  std::size_t size() const;

  // Adds an entry; the key must not be present yet.
  Value& insert(std::string key, Span key_span, Value value);

  bool operator==(const Table& other) const;

 private:
  std::vector<TableEntry> entries_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

using Array = std::vector<Value>;

enum class ValueKind { String, Integer, Float, Boolean, DateTime, Array, Table };

struct Value {
  std::variant<std::string, Integer, double, bool, DateTime, Array, Table> data;
  Span span;
  // True for an array made by `[[header]]` entries, which later headers may
  // append to; false for an array written as a value.
  bool array_of_tables = false;

  ValueKind kind() const { return static_cast<ValueKind>(data.index()); }
  const std::string* as_string() const { return std::get_if<std::string>(&data); }
  const Integer* as_integer() const { return std::get_if<Integer>(&data); }
  const double* as_float() const { return std::get_if<double>(&data); }
  const bool* as_bool() const { return std::get_if<bool>(&data); }
  const DateTime* as_date_time() const { return std::get_if<DateTime>(&data); }
  const Array* as_array() const { return std::get_if<Array>(&data); }
  Array* as_array() { return std::get_if<Array>(&data); }
  const Table* as_table() const { return std::get_if<Table>(&data); }
  Table* as_table() { return std::get_if<Table>(&data); }

  bool operator==(const Value& other) const { return data == other.data; }
};

struct TableEntry {
  std::string key;
  Span key_span;
  Value value;
};

// Defined once `TableEntry` is complete: clang instantiates the vector's
// members where they are used.
inline bool Table::empty() const { return entries_.empty(); }
inline std::size_t Table::size() const { return entries_.size(); }

// The name of a kind for messages: "string", "integer", ...
std::string_view value_kind_name(ValueKind kind);

}  // namespace velumi::toml
