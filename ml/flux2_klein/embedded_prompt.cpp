/*
 * Embeds the prompt file at build time and hands out a view of its bytes without copying.
 */
#include "ml/flux2_klein/embedded_prompt.h"

#include "ml/flux2_klein/embedded_file.h"

VELUMI_EMBED_FILE(velumi_flux2_prompt, VELUMI_FLUX2_PROMPT_FILE);

namespace velumi::ml::flux2_klein {

std::span<const std::uint8_t> embedded_prompt_bytes() {
  return {velumi_flux2_prompt_begin, velumi_flux2_prompt_end};
}

}  // namespace velumi::ml::flux2_klein
