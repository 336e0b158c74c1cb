#pragma once
// An insertion-ordered map: a vector of entries in their meaningful order
// (page order, stacking order) with a hash index from key to position.
//
// Lookups are one hash probe, never a scan. Iteration follows the order.
// Inserting at a position or removing shifts only the entries behind it and
// re-indexes them; the relative order of all other entries is kept.
//
// Keys cannot be changed in place: iteration is read-only, and values are
// reached for writing through `find` or `value_at`.

#include <cassert>
#include <cstddef>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velumi::core {

template <class K, class V>
class OrderedMap {
 public:
  struct Entry {
    K key;
    V value;
    bool operator==(const Entry&) const = default;
  };
  using const_iterator = typename std::vector<Entry>::const_iterator;

  // What `remove` hands back: the value and the position it held.
  struct Removed {
    std::size_t index;
    V value;
  };

  OrderedMap() = default;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  void reserve(std::size_t n) {
    entries_.reserve(n);
    index_.reserve(n);
  }

  bool contains(const K& key) const { return index_.contains(key); }

  std::optional<std::size_t> index_of(const K& key) const {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }

  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].value;
  }
  V* find(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].value;
  }

  const Entry& entry_at(std::size_t i) const { return entries_[i]; }
  const K& key_at(std::size_t i) const { return entries_[i].key; }
  const V& value_at(std::size_t i) const { return entries_[i].value; }
  V& value_at(std::size_t i) { return entries_[i].value; }

  std::vector<K> keys() const {
    std::vector<K> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.key);
    return out;
  }

  // Appends; false (and no change) when the key is already present.
  bool push_back(K key, V value) { return insert(entries_.size(), std::move(key), std::move(value)); }

  // Appends an entry with a default value, built where it stays, and returns
  // the value for filling in; nullptr (and no change) when the key is
  // already present.
  V* try_emplace_back(K key) {
    const auto [slot, inserted] = index_.try_emplace(key, entries_.size());
    if (!inserted) return nullptr;
    try {
      return &entries_.emplace_back(std::move(key)).value;
    } catch (...) {
      index_.erase(slot);
      throw;
    }
  }

  // Inserts so that the entry ends at position `at`; entries from `at` on
  // move one place later. False (and no change) when the key is present or
  // `at` is beyond the end.
  bool insert(std::size_t at, K key, V value) {
    if (at > entries_.size() || index_.contains(key)) return false;
    index_.emplace(key, at);
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at),
                    Entry{std::move(key), std::move(value)});
    reindex_from(at + 1);
    return true;
  }

  // Takes the entry out; the entries behind it move one place earlier.
  std::optional<Removed> remove(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    std::size_t at = it->second;
    index_.erase(it);
    Removed removed{at, std::move(entries_[at].value)};
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    reindex_from(at);
    return removed;
  }

  // Puts the entries in the order `order` names. False (and no change)
  // unless `order` names every key exactly once.
  bool reorder(std::span<const K> order) {
    if (order.size() != entries_.size()) return false;
    std::vector<std::size_t> from;
    from.reserve(order.size());
    std::vector<bool> seen(entries_.size(), false);
    for (const K& key : order) {
      auto it = index_.find(key);
      if (it == index_.end() || seen[it->second]) return false;
      seen[it->second] = true;
      from.push_back(it->second);
    }
    std::vector<Entry> reordered;
    reordered.reserve(entries_.size());
    for (std::size_t i : from) reordered.push_back(std::move(entries_[i]));
    entries_ = std::move(reordered);
    reindex_from(0);
    return true;
  }

  void clear() {
    entries_.clear();
    index_.clear();
  }

  // Equal when the same entries stand in the same order.
  bool operator==(const OrderedMap& other) const { return entries_ == other.entries_; }

 private:
  void reindex_from(std::size_t at) {
    for (std::size_t i = at; i < entries_.size(); ++i) index_[entries_[i].key] = i;
  }

  std::vector<Entry> entries_;
  std::unordered_map<K, std::size_t> index_;
};

}  // namespace velumi::core
