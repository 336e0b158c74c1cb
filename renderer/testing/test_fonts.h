#pragma once
// The small fonts of renderer/tests/data/make_test_fonts.py, written once
// per test process into a temporary folder (removed when the process exits). For test executables only
// (they define VELUMI_SOURCE_DIR).
//
//   auto db = renderer::FontDatabase::over_folder(testing::test_fonts_dir());
//   auto bytes = testing::test_font_bytes("bytes/bytes_only.ttf");

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "renderer/font/face_record.h"

namespace velumi::testing {

// Debian's fonts-dejavu-core sans face, for tests that need a system font.
inline const std::filesystem::path kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

inline const std::filesystem::path& test_fonts_dir() {
  static std::once_flag once;
  static std::filesystem::path dir;
  std::call_once(once, [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "velumi-test-fonts-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("failed to make a folder for the test fonts");
    dir = pattern;
    const std::string command = std::string("/usr/bin/python3 ") + VELUMI_SOURCE_DIR +
                                "/renderer/tests/data/make_test_fonts.py '" + dir.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("make_test_fonts.py failed");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    });
  });
  return dir;
}

inline renderer::FontBytes read_font_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  renderer::FontBytes bytes(chars.size());
  std::memcpy(bytes.data(), chars.data(), chars.size());
  return bytes;
}

inline renderer::FontBytes test_font_bytes(const std::filesystem::path& relative) {
  return read_font_file(test_fonts_dir() / relative);
}

}  // namespace velumi::testing
