/*
 * Embeds the file that the macro VELUMI_STAND_IN_PTX_FILE names and returns its bytes as a view,
 * without copying them.
 */
#include "ml/tests/support/embedded_stand_in_ptx.h"

#include "ml/flux2_klein/embedded_file.h"

VELUMI_EMBED_FILE(velumi_stand_in_ptx, VELUMI_STAND_IN_PTX_FILE);

namespace velumi::ml::testing {

std::string_view embedded_stand_in_ptx() {
  return {reinterpret_cast<const char*>(velumi_stand_in_ptx_begin),
          reinterpret_cast<const char*>(velumi_stand_in_ptx_end)};
}

}  // namespace velumi::ml::testing
