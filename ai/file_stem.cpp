#include "ai/file_stem.h"

namespace velumi::ai {

std::string sanitize_file_stem(std::string_view name) {
  std::string stem;
  // Bytes of multi-byte UTF-8 characters are all above 0x7F, so a byte
  // test drops whole characters.
  for (char c : name) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (keep) stem.push_back(c);
  }
  return stem;
}

}  // namespace velumi::ai
