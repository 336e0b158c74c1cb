/*
 * Places the PTX file named at build time in read-only data and returns it as text, or an empty
 * view when no file was configured.
 */
#include "ml/flux2_klein/embedded_flash_ptx.h"

#ifdef VELUMI_FLASH_ATTENTION_PTX_FILE
#include "ml/flux2_klein/embedded_file.h"

VELUMI_EMBED_FILE(velumi_flash_attention_ptx, VELUMI_FLASH_ATTENTION_PTX_FILE);
#endif

namespace velumi::ml::flux2_klein {

std::string_view embedded_flash_attention_ptx() {
#ifdef VELUMI_FLASH_ATTENTION_PTX_FILE
  return {reinterpret_cast<const char*>(velumi_flash_attention_ptx_begin),
          reinterpret_cast<const char*>(velumi_flash_attention_ptx_end)};
#else
  return {};
#endif
}

}  // namespace velumi::ml::flux2_klein
