#pragma once
// The text of tests/data/flash_attention_stand_in.ptx, embedded into the test
// executable as a supplied kernel module is embedded into the library.

#include <string_view>

namespace velumi::ml::testing {

std::string_view embedded_stand_in_ptx();

}  // namespace velumi::ml::testing
