// libFuzzer target over the reading of a request: any bytes, handed over in
// slices of any size, give a head and a body or a refusal, never a crash.
// What is read stays within its bounds: a head within its cap, a body
// within its limit (chunked or not), a pending chunk line within its own;
// a request read names exactly one Host (none only in HTTP/1.0), and its
// target is a path or "*", with no fragment (one in absolute form is read
// as its path).
//
// The first byte sets the size of the slices the bytes arrive in (1 to
// 256), as a connection's reads would cut them.
//
// Build and run (clang): scripts/fuzz.sh

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rpc/server/request_authority.h"
#include "rpc/server/request_reader.h"

namespace {

constexpr std::uint64_t body_limit = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t slice = std::size_t{data[0]} + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  velumi::rpc::RequestReaderLimits limits;
  limits.max_line = 512;
  limits.max_head = 2048;
  limits.max_chunk_line = 64;
  velumi::rpc::RequestReader reader(limits);

  // The connection's buffer: what arrived and was not used yet.
  std::string pending;
  std::size_t fed = 0;
  const auto feed = [&] {
    const std::size_t n = std::min(slice, input.size() - fed);
    pending.append(input.substr(fed, n));
    fed += n;
    return n > 0;
  };
  while (!reader.head_done() && !reader.failed()) {
    if (!feed()) return 0;
    const std::size_t used = reader.put_head(pending);
    if (reader.head_done()) {
      if (used > limits.max_head) std::abort();
      pending.erase(0, used);
    } else if (used != 0) {
      std::abort();
    }
  }
  if (reader.failed()) {
    if (reader.refusal()->message.empty()) std::abort();
    return 0;
  }
  // A request read names one server: never two, and an HTTP/1.1 one always.
  const auto hosts = reader.request().headers.count("Host");
  if (hosts > 1 || (hosts == 0 && reader.request().version == "HTTP/1.1")) std::abort();
  // A target in absolute form is read as its path; no other form but "*"
  // is read, and no fragment.
  const std::string_view target = reader.request().target;
  if (velumi::rpc::absolute_form(target)) std::abort();
  if ((!target.starts_with('/') && target != "*") || target.find('#') != std::string_view::npos) std::abort();

  std::uint64_t received = 0;
  reader.set_body_limit(body_limit);
  const velumi::rpc::BodySink sink = [&](std::string_view bytes) {
    received += bytes.size();
    return true;
  };
  for (;;) {
    const std::size_t used = reader.put_body(pending, sink);
    if (used > pending.size()) std::abort();
    pending.erase(0, used);
    if (reader.body_done() || reader.failed()) break;
    if (pending.size() > limits.max_chunk_line) std::abort();
    if (!feed()) break;
  }
  if (received > body_limit || received != reader.body_bytes()) std::abort();
  if (reader.body_done()) {
    if (auto length = reader.declared_length(); length && *length != received) std::abort();
  }
  return 0;
}
