#pragma once
// The one test a blob reference must pass before it may become a path:
// exactly 64 lower-case hexadecimal digits. Anything else ("..", a path
// separator, upper case, 63 digits) is refused without touching the disk.

#include <string_view>

namespace velumi::app::store {

inline constexpr std::size_t kBlobRefLength = 64;

bool is_valid_blob_ref(std::string_view ref);

}  // namespace velumi::app::store
