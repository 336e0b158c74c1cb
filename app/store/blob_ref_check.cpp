/*
 * Checks a reference's length first, then its characters, stopping at the first one outside 0-9
 * and a-f.
 */
#include "app/store/blob_ref_check.h"

namespace velumi::app::store {

bool is_valid_blob_ref(std::string_view ref) {
  if (ref.size() != kBlobRefLength) return false;
  for (const char c : ref) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower_hex = c >= 'a' && c <= 'f';
    if (!digit && !lower_hex) return false;
  }
  return true;
}

}  // namespace velumi::app::store
