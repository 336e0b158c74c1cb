/*
 * Keeps the flag in one atomic: the release in mark_active pairs with the acquire in is_active, so
 * a reader seeing true also sees the preceding activation work.
 */
#include "runtime/zluda/zluda_active.h"

#include <atomic>

namespace velumi::runtime::zluda {
namespace {
std::atomic<bool> g_active{false};
}

bool is_active() { return g_active.load(std::memory_order_acquire); }

void mark_active() { g_active.exchange(true, std::memory_order_acq_rel); }

ActiveFlagOverride::ActiveFlagOverride(bool active) : previous_(g_active.exchange(active)) {}

ActiveFlagOverride::~ActiveFlagOverride() { g_active.store(previous_); }

}  // namespace velumi::runtime::zluda
