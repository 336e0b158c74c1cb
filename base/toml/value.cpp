/*
 * Range checks and decimal printing for 128-bit integers, and the ordered table behind the
 * document tree. A table keeps entries in a vector in written order, while a map from key to
 * vector position serves lookup and sorted listing, so insertion must update both.
 */
#include "base/toml/value.h"

#include <algorithm>
#include <limits>

namespace velumi::toml {

namespace {
constexpr unsigned __int128 i128_max = static_cast<unsigned __int128>(-1) >> 1;
}

std::optional<std::int64_t> Integer::as_i64() const {
  constexpr auto max = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max + 1) return std::nullopt;
  // The magnitude 2^63 does not fit a positive int64_t, so the cast and negation below cannot
  // produce this value.
  if (magnitude == max + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint64_t> Integer::as_u64() const {
  if (negative && magnitude != 0) return std::nullopt;
  if (magnitude > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(magnitude);
}

bool Integer::fits_i128() const { return negative ? magnitude <= i128_max + 1 : magnitude <= i128_max; }

std::string Integer::to_string() const {
  // The loop yields no digits for zero; returning here also prints a negative zero without its
  // sign.
  if (magnitude == 0) return "0";
  std::string digits;
  for (auto m = magnitude; m != 0; m /= 10) digits.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
  if (negative) digits.push_back('-');
  std::ranges::reverse(digits);
  return digits;
}

std::vector<const TableEntry*> Table::entries_by_key() const {
  std::vector<const TableEntry*> sorted;
  sorted.reserve(entries_.size());
  // The index is a std::map over std::string, whose ordering compares bytes
  // as unsigned values: exactly ascending byte order.
  for (const auto& [key, position] : index_) sorted.push_back(&entries_[position]);
  return sorted;
}

const Value* Table::find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].value;
}

Value* Table::find(std::string_view key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].value;
}

// Growing the vector may move the entries, so pointers and references from earlier find, insert or
// entries_by_key calls must not be used afterwards.
Value& Table::insert(std::string key, Span key_span, Value value) {
  // Must precede the push, while the size is still the new entry's position and the key is not yet
  // moved from.
  index_.emplace(key, entries_.size());
  entries_.push_back(TableEntry{std::move(key), key_span, std::move(value)});
  return entries_.back().value;
}

// Written order, spans and origin do not count. With equal sizes and unique keys, checking one
// direction is enough. A NaN makes a table unequal even to itself.
bool Table::operator==(const Table& other) const {
  if (entries_.size() != other.entries_.size()) return false;
  for (const auto& entry : entries_) {
    const Value* theirs = other.find(entry.key);
    if (theirs == nullptr || !(*theirs == entry.value)) return false;
  }
  return true;
}

std::string_view value_kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::String: return "string";
    case ValueKind::Integer: return "integer";
    case ValueKind::Float: return "float";
    case ValueKind::Boolean: return "boolean";
    case ValueKind::DateTime: return "date-time";
    case ValueKind::Array: return "array";
    case ValueKind::Table: return "table";
  }
  return "value";
}

}  // namespace velumi::toml
