#pragma once
// The bytes of the fixed prompt embedding carried in the executable's
// read-only data: a safetensors file of one F32 tensor "prompt_embeds"
// [1, 512, 7680]. The build embeds the file named by the CMake setting
// VELUMI_FLUX2_PROMPT_FILE, or else a seeded placeholder of the same format
// (see tools/write_prompt_placeholder.cpp and the README).

#include <cstdint>
#include <span>

namespace velumi::ml::flux2_klein {

inline constexpr std::size_t kEmbeddedPromptBytes = 15'728'736;

std::span<const std::uint8_t> embedded_prompt_bytes();

}  // namespace velumi::ml::flux2_klein
