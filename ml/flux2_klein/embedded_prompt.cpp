#include "ml/flux2_klein/embedded_prompt.h"

// The assembler copies the file into the object: 15 MB as a C array would
// take the compiler far longer than the .incbin directive does.
__asm__(
    ".pushsection .rodata\n"
    ".balign 64\n"
    ".globl velumi_flux2_prompt_begin\n"
    "velumi_flux2_prompt_begin:\n"
    ".incbin \"" VELUMI_FLUX2_PROMPT_FILE "\"\n"
    ".globl velumi_flux2_prompt_end\n"
    "velumi_flux2_prompt_end:\n"
    ".popsection\n");

extern "C" const std::uint8_t velumi_flux2_prompt_begin[];
extern "C" const std::uint8_t velumi_flux2_prompt_end[];

namespace velumi::ml::flux2_klein {

std::span<const std::uint8_t> embedded_prompt_bytes() {
  return {velumi_flux2_prompt_begin, velumi_flux2_prompt_end};
}

}  // namespace velumi::ml::flux2_klein
