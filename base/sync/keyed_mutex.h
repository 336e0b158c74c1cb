#pragma once
// One mutex per key, made on first use and dropped when nobody holds or
// waits for it: for work that must not run twice at once on the same thing
// (one download per destination file, one install per package) while work
// on other things goes on.
//
//   static KeyedMutex installs;
//   auto guard = installs.lock(package_id);  // waits while another holds it

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velumi::sync {

class KeyedMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(other.owner_), key_(std::move(other.key_)) { other.owner_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->unlock(key_);
    }

   private:
    friend class KeyedMutex;
    Guard(KeyedMutex* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    KeyedMutex* owner_;
    std::string key_;
  };

  // Blocks until no other guard holds `key`.
  Guard lock(std::string key) {
    std::unique_lock lock(mutex_);
    Entry& entry = entries_[key];
    ++entry.users;
    released_.wait(lock, [&] { return !entry.held; });
    entry.held = true;
    return Guard(this, std::move(key));
  }

  // Whether some guard holds `key` now.
  bool is_locked(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    return found != entries_.end() && found->second.held;
  }

 private:
  struct Entry {
    bool held = false;
    std::size_t users = 0;  // holder and waiters
  };

  void unlock(const std::string& key) {
    {
      std::lock_guard lock(mutex_);
      auto found = entries_.find(key);
      found->second.held = false;
      if (--found->second.users == 0) entries_.erase(found);
    }
    released_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace velumi::sync
