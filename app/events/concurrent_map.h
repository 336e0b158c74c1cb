#pragma once
// A map shared between threads, kept in insertion order (the job and
// download registries list their entries in the order they appeared).
// Every call locks a mutex of its own; values are copied in and out, so no
// reference into the map outlives a call.

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velumi::app {

template <class K, class V>
class ConcurrentMap {
 public:
  // Inserts, or replaces the value of an existing key in place.
  void insert(const K& key, V value) {
    std::lock_guard lock(mutex_);
    auto it = find(key);
    if (it != entries_.end())
      it->second = std::move(value);
    else
      entries_.emplace_back(key, std::move(value));
  }
  // Inserts only when `key` is absent; false (and nothing changed) otherwise.
  bool insert_new(const K& key, V value) {
    std::lock_guard lock(mutex_);
    if (find(key) != entries_.end()) return false;
    entries_.emplace_back(key, std::move(value));
    return true;
  }
  std::optional<V> get(const K& key) const {
    std::lock_guard lock(mutex_);
    auto it = find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  // Runs `change` on the value of `key` under the lock; false when absent.
  bool update(const K& key, const std::function<void(V&)>& change) {
    std::lock_guard lock(mutex_);
    auto it = find(key);
    if (it == entries_.end()) return false;
    change(it->second);
    return true;
  }
  bool remove(const K& key) {
    std::lock_guard lock(mutex_);
    auto it = find(key);
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
  }
  std::vector<std::pair<K, V>> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  auto find(const K& key) {
    return std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
  }
  auto find(const K& key) const {
    return std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
  }

  mutable std::mutex mutex_;
  std::vector<std::pair<K, V>> entries_;
};

}  // namespace velumi::app
