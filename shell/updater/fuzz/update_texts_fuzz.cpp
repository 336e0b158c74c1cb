// Fuzz target: arbitrary bytes through every reader of the updater's outside
// input: the release feed, the Base64 texts of a minisign signature and of
// a public key, semantic versions, and the whole check of a downloaded
// package; and through the one writer of the shell that takes a text from
// outside, the desktop entry naming the executable's path. None may crash,
// hang or read outside the input.
//
// The whole input goes to each text reader. Read as lines, its first two
// are also a signature text and a key text (the build's key when the
// second is empty) and the rest the package they check, and the same two
// lines are two versions to compare:
//  - a version that reads compares equal to itself, and two compare the
//    same way whichever comes first;
//  - the package check of the file on disk agrees with the check of the
//    bytes, and a package that passes fails once a byte is changed;
//  - a desktop entry written for the input as a path is nine lines, and its
//    Exec key read back as the Desktop Entry format reads it (the string's
//    escapes, then the quoted argument) gives the path again;
//  - a signature that reads never verifies the input under the build's key
//    (an all-zero key would not do: it is a point of small order, which any
//    zero signature matches).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

#include "base/fuzz/lines.h"
#include "base/fuzz/require.h"
#include "base/fuzz/scratch_directory.h"
#include "shell/desktop_entry.h"
#include "shell/updater/minisign.h"
#include "shell/updater/semantic_version.h"
#include "shell/updater/update_feed.h"

namespace {

using namespace velumi::shell;
using velumi::fuzz::require;
using velumi::fuzz::take_line;

constexpr std::string_view kBuildKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDI2RkFDNUNCQjNCMjdDREUKUldUZWZMS3p5OFg2Sm5BcG9kcXEzcWtaZ"
    "nFDTDNFcmh5dkhIOWhPYXdiMmZhdkNadFY1eXBCMFAK";

void check_versions(std::string_view first, std::string_view second) {
  auto a = SemanticVersion::parse(first);
  auto b = SemanticVersion::parse(second);
  if (a) require(*a == *a);
  if (!a || !b) return;
  const std::strong_ordering forward = *a <=> *b;
  const std::strong_ordering backward = *b <=> *a;
  require(forward == 0 ? backward == 0 : (forward < 0) == (backward > 0));
  require((*a == *b) == (forward == 0));
}

void check_package(std::string_view signature_text, std::string_view key_text, std::string_view package) {
  static const std::filesystem::path path = velumi::fuzz::scratch_directory("update-texts") / "package";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(package.data(), static_cast<std::streamsize>(package.size()));
  const bool passed = verify_update_package(path, signature_text, key_text).has_value();

  auto key = parse_minisign_public_key(key_text);
  auto signature = parse_minisign_signature(signature_text);
  std::string bytes(package);
  const bool verifies = key && signature && verify_minisign(std::as_bytes(std::span(bytes)), *signature, *key);
  require(passed == verifies);
  if (!verifies) return;
  for (std::size_t at : {std::size_t{0}, bytes.size() / 2, bytes.size() - 1}) {
    if (bytes.empty()) break;
    bytes[at] ^= 0x01;
    require(!verify_minisign(std::as_bytes(std::span(bytes)), *signature, *key));
    bytes[at] ^= 0x01;
  }
}

// The first argument of an Exec value: the string's escapes undone, then
// the quoted argument's, then "%%" read as "%".
std::string exec_argument(std::string_view value) {
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      unescaped += value[i];
      continue;
    }
    const char next = value[++i];
    unescaped += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
    require(next == 's' || next == 'n' || next == 't' || next == 'r' || next == '\\');
  }
  require(unescaped.starts_with('"'));
  std::string argument;
  std::size_t i = 1;
  for (; i < unescaped.size() && unescaped[i] != '"'; ++i) {
    if (unescaped[i] == '\\') {
      ++i;
      require(i < unescaped.size() && std::string_view("\"`$\\").find(unescaped[i]) != std::string_view::npos);
    }
    argument += unescaped[i];
  }
  require(unescaped.substr(i) == "\" %f");
  std::string path;
  for (std::size_t at = 0; at < argument.size(); ++at) {
    if (argument[at] == '%') {
      require(at + 1 < argument.size() && argument[at + 1] == '%');
      ++at;
    }
    path += argument[at];
  }
  return path;
}

void check_desktop_entry(std::string_view text) {
  const std::string path(text.substr(0, text.find('\0')));
  auto entry = desktop_entry(path);
  if (!entry) return;
  std::size_t lines = 0;
  std::string_view exec;
  for (std::string_view rest = *entry; !rest.empty();) {
    const std::string_view line = take_line(rest);
    if (line.starts_with("Exec=")) exec = line.substr(5);
    ++lines;
  }
  require(lines == 9 && entry->back() == '\n');
  require(exec_argument(exec) == path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto release = parse_update_feed(text); release && *release) {
    require(SemanticVersion::parse((*release)->version).has_value());  // the reader checked it
  }
  check_versions(text, text);
  (void)parse_minisign_public_key(text);
  if (auto signature = parse_minisign_signature(text)) {
    static const MinisignPublicKey trusted = *parse_minisign_public_key(kBuildKey);
    MinisignPublicKey key = trusted;
    key.key_id = signature->key_id;
    require(!verify_minisign(std::as_bytes(std::span(text)), *signature, key));
  }

  check_desktop_entry(text);

  std::string_view rest = text;
  const std::string_view first = take_line(rest);
  const std::string_view second = take_line(rest);
  check_versions(first, second);
  check_package(first, second.empty() ? kBuildKey : second, rest);
  return 0;
}
