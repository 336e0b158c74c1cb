/*
 * Creates the shared lock table on first use, once even when threads race.
 */
#include "runtime/downloads/staging_locks.h"

namespace velumi::runtime {

sync::KeyedMutex& staging_locks() {
  static sync::KeyedMutex locks;
  return locks;
}

}  // namespace velumi::runtime
