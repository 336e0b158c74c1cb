#pragma once
// The memory that engine runs working on whole pages may hold at once: the
// copies of a page the models take, page-sized masks and their encoding.
// Each run reserves what its page may cost before its engine starts and
// gives it back when the engine returns; a run that does not fit waits until
// enough has been given back, and one larger than the whole budget runs
// alone (see base/sync/memory_budget.h). Several jobs on large pages so take
// turns instead of adding up.
//
//   PageWorkBudget budget(default_page_work_budget());
//   auto share = budget.reserve(page_work_bytes(page.width, page.height), cancel);
//   if (!share) … cancelled while waiting …
//   … the engine runs; the share goes back when `share` is destroyed …

#include <cstdint>

#include "base/sync/memory_budget.h"

namespace velumi::app::pipeline {

// What one engine run may hold for a page of `width` × `height`: 16 bytes a
// pixel (a model's 8-bit copy of the page, a page-sized mask and the
// encoder's working copies of it).
std::uint64_t page_work_bytes(std::uint32_t width, std::uint32_t height);

// An eighth of this machine's physical memory, at least 1 GiB and at most
// 4 GiB.
std::uint64_t default_page_work_budget();

using PageWorkBudget = sync::MemoryBudget;

}  // namespace velumi::app::pipeline
