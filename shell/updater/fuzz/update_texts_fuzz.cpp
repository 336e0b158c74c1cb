// Fuzz target: arbitrary bytes through every reader of the updater's outside
// input: the release feed, the Base64 texts of a minisign signature and of
// a public key, and semantic versions. None may crash, hang or read outside
// the input; a version that reads compares equal to itself; a signature
// that reads never verifies under the build's key (an all-zero key would
// not do: it is a point of small order, which any zero signature matches).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "shell/updater/minisign.h"
#include "shell/updater/semantic_version.h"
#include "shell/updater/update_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velumi::shell;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto release = parse_update_feed(text); release && *release) {
    if (!SemanticVersion::parse((*release)->version)) std::abort();  // the reader checked it
  }
  if (auto version = SemanticVersion::parse(text)) {
    if (!(*version == *version)) std::abort();
  }
  (void)parse_minisign_public_key(text);
  if (auto signature = parse_minisign_signature(text)) {
    static const MinisignPublicKey trusted = *parse_minisign_public_key(
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDI2RkFDNUNCQjNCMjdDREUKUldUZWZMS3p5OFg2Sm5BcG9kcXEzcWtaZ"
        "nFDTDNFcmh5dkhIOWhPYXdiMmZhdkNadFY1eXBCMFAK");
    MinisignPublicKey key = trusted;
    key.key_id = signature->key_id;
    if (verify_minisign(std::as_bytes(std::span(text)), *signature, key)) std::abort();
  }
  return 0;
}
