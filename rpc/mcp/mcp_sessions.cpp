/*
 * Keeps the live sessions in a map, ends them on expiry, eviction or removal, and tells a
 * session's stream when it is over. The registry's mutex guards the map, and each session's own
 * mutex guards its activity time, end flag and stream data. The registry calls into sessions while
 * holding its lock, so session code must not call back into the registry. An ended session leaves
 * the map but lives on while a caller still holds its pointer.
 */
#include "rpc/mcp/mcp_sessions.h"

#include <iterator>

#include "base/log/log.h"
#include "base/text/excerpt.h"

namespace velumi::rpc::mcp {
namespace {

constexpr std::string_view kMcpSessionsLog = "velumi_rpc::mcp";

std::string text_member(const json::Value* object, std::string_view name) {
  const json::Value* member = object ? object->find(name) : nullptr;
  return member && member->is_string() ? quoted_excerpt(member->as_string()) : std::string();
}

}  // namespace

PeerInfo peer_info(const json::Value& params) {
  const json::Value* client = params.find("clientInfo");
  // A clientInfo of another kind counts as absent, so its name and version come out empty.
  if (client && !client->is_object()) client = nullptr;
  return PeerInfo{text_member(&params, "protocolVersion"), text_member(client, "name"),
                  text_member(client, "version")};
}

void McpSession::touch() {
  std::lock_guard lock(mutex_);
  // McpSessionRegistry::find does not do this, so a lookup alone does not prolong a session.
  last_activity_ = clock_.now();
}

SteadyClock::time_point McpSession::last_activity() const {
  std::lock_guard lock(mutex_);
  return last_activity_;
}

void McpSession::end() {
  {
    // Setting the flag under the mutex keeps stream_over from missing it between testing its
    // condition and going to sleep.
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

std::shared_ptr<const void> McpSession::mark_busy() {
  class Mark {
   public:
    // A count rather than a flag: with two overlapping marks, releasing one leaves 1 and the
    // session stays busy. The mark shares ownership of the counter, so it may outlive the session.
    explicit Mark(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) { count_->fetch_add(1); }
    // A copied Mark would subtract twice for one addition.
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    ~Mark() { count_->fetch_sub(1); }

   private:
    std::shared_ptr<std::atomic<int>> count_;
  };
  return std::make_shared<const Mark>(busy_);
}

bool McpSession::busy() const { return busy_->load() > 0; }

StreamSlots::Slot McpSession::stream_slot(StreamSlots& slots) {
  std::lock_guard lock(mutex_);
  // The weak pointer does not keep the place taken; that is up to the stream's holders. The lock
  // spans the test and the taking, so two concurrent calls cannot each take a place.
  if (auto held = stream_slot_.lock(); held && !held->yielded()) return held;
  StreamSlots::Slot fresh = slots.try_take();
  stream_slot_ = fresh;
  return fresh;
}

std::uint64_t McpSession::replace_stream() {
  std::uint64_t stream;
  {
    std::lock_guard lock(mutex_);
    // Numbers start at 1. When stream 1 is waiting and this makes 2, stream_over(1) sees the
    // difference and returns true.
    stream = ++stream_;
  }
  changed_.notify_all();
  return stream;
}

bool McpSession::stream_over(std::uint64_t stream, SteadyClock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // False means the deadline passed with the stream still current. A stream already replaced
  // returns at once.
  return changed_.wait_until(lock, deadline, [&] { return ended_ || stream_ != stream; });
}

bool McpSessionRegistry::expired(const McpSession& session, SteadyClock::time_point now) const {
  // The limit is inclusive: a session idle for exactly idle_limit_ has expired.
  return now - session.last_activity() >= idle_limit_;
}

void McpSessionRegistry::end_locked(Map::iterator it, std::string_view reason) {
  // The caller holds mutex_ exclusively. The pointer is moved out first so the session survives
  // the erase, which invalidates the iterator.
  std::shared_ptr<McpSession> session = std::move(it->second);
  sessions_.erase(it);
  session->end();
  log::info(kMcpSessionsLog, "session ended", {{"session", session->id}, {"reason", std::string(reason)}});
}

bool McpSessionRegistry::add(std::shared_ptr<McpSession> session) {
  const auto now = clock_.now();
  const std::string idle_reason = "keep alive timeout after " + std::to_string(idle_limit_.count()) + "ms";
  std::unique_lock lock(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // Taken before end_locked may erase the current entry; erasing leaves iterators to other
    // entries valid.
    auto next = std::next(it);
    if (expired(*it->second, now)) end_locked(it, idle_reason);
    it = next;
  }
  if (sessions_.size() >= max_sessions_) {
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      // Candidates are neither busy nor recently active. The strict comparison below keeps the
      // first one found on a tie.
      if (it->second->busy() || now - it->second->last_activity() < evictable_after_) continue;
      if (oldest == sessions_.end() || it->second->last_activity() < oldest->second->last_activity()) oldest = it;
    }
    if (oldest == sessions_.end()) return false;
    end_locked(oldest, "session limit reached: ended the session idle longest");
  }
  // Copied first, because emplace moves from the pointer through which the id is read.
  const std::string id = session->id;
  sessions_.emplace(id, std::move(session));
  return true;
}

std::shared_ptr<McpSession> McpSessionRegistry::find(std::string_view id) {
  const std::string key(id);
  {
    std::shared_lock lock(mutex_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return nullptr;
    if (!expired(*it->second, clock_.now())) return it->second;
  }
  // A shared lock cannot be upgraded, so it was released. Another thread may have removed or
  // touched the session meanwhile, hence the second lookup and expiry test.
  std::unique_lock lock(mutex_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return nullptr;
  if (!expired(*it->second, clock_.now())) return it->second;
  end_locked(it, "keep alive timeout after " + std::to_string(idle_limit_.count()) + "ms");
  return nullptr;
}

void McpSessionRegistry::remove(const std::string& id) {
  std::unique_lock lock(mutex_);
  // An unknown id is ignored, so removing a session twice does no harm.
  if (auto it = sessions_.find(id); it != sessions_.end()) end_locked(it, "deleted by the client");
}

std::size_t McpSessionRegistry::size() const {
  std::shared_lock lock(mutex_);
  // Includes expired sessions that no lookup or add has ended yet.
  return sessions_.size();
}

}  // namespace velumi::rpc::mcp
