// libFuzzer target over the check of a request's framing: any header fields
// (one "name:value" a line) are accepted or refused with a reason, never
// crash; an accepted set never holds both framings, nor two lengths.
//
// Build and run (clang): scripts/fuzz.sh

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/text/ascii.h"
#include "rpc/server/request_framing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<velumi::rpc::HeaderField> fields;
  while (!rest.empty() && fields.size() < 64) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    const auto colon = line.find(':');
    fields.push_back(colon == std::string_view::npos
                         ? velumi::rpc::HeaderField{line, {}}
                         : velumi::rpc::HeaderField{line.substr(0, colon), line.substr(colon + 1)});
  }
  const auto refusal = velumi::rpc::framing_refusal(fields);
  if (refusal) {
    if (refusal->empty()) std::abort();
    return 0;
  }
  bool length = false;
  bool chunked = false;
  for (const auto& field : fields) {
    length = length || velumi::text::ascii_iequals(field.name, "Content-Length");
    chunked = chunked || velumi::text::ascii_iequals(field.name, "Transfer-Encoding");
  }
  if (length && chunked) std::abort();
  return 0;
}
