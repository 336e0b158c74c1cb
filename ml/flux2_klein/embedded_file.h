#pragma once
// Carries a file's bytes in the executable's read-only data, copied in by the
// assembler's .incbin (a large file as a C array would take the compiler far
// longer), followed by one NUL that the span leaves out, so that text can be
// handed to readers that stop at a NUL:
//
//   VELUMI_EMBED_FILE(velumi_thing, "/path/from/the/build")
//   std::span<const std::uint8_t> thing() { return {velumi_thing_begin, velumi_thing_end}; }
//
// The assembler reads the file behind the compiler cache's back: the build
// puts the file's digest on the command line of the source that embeds it.

#include <cstdint>

#define VELUMI_EMBED_FILE(symbol, path)                 \
  __asm__(".pushsection .rodata\n"                      \
          ".balign 64\n"                                \
          ".globl " #symbol "_begin\n" #symbol "_begin:\n" \
          ".incbin \"" path "\"\n"                      \
          ".globl " #symbol "_end\n" #symbol "_end:\n"  \
          ".byte 0\n"                                   \
          ".popsection\n");                             \
  extern "C" const std::uint8_t symbol##_begin[];       \
  extern "C" const std::uint8_t symbol##_end[]
