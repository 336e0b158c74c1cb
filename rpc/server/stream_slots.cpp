#include "rpc/server/stream_slots.h"

namespace velumi::rpc {
namespace {

class Held {
 public:
  Held(std::shared_ptr<StreamSlots> owner, std::atomic<std::size_t>& open) : owner_(std::move(owner)), open_(open) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { open_.fetch_sub(1); }

 private:
  std::shared_ptr<StreamSlots> owner_;  // keeps `open_` alive
  std::atomic<std::size_t>& open_;
};

}  // namespace

StreamSlots::Slot StreamSlots::try_take() {
  if (open_.fetch_add(1) >= limit_) {
    open_.fetch_sub(1);
    return nullptr;
  }
  return std::make_shared<const Held>(shared_from_this(), open_);
}

}  // namespace velumi::rpc
