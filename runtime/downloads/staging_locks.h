#pragma once
// Downloads to one destination take turns: two callers never write one
// staging file at once. The second waits, then finds the finished file.

#include "base/sync/keyed_mutex.h"

namespace velumi::runtime {

// The process-wide locks, keyed by destination path.
sync::KeyedMutex& staging_locks();

}  // namespace velumi::runtime
