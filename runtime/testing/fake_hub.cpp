#include "runtime/testing/fake_hub.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <functional>

namespace velumi::testing {
namespace {

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

std::string serve_hub_file(FakeHttpServer& server, const FakeHubFile& file) {
  const std::string path = fmt::format("/{}/resolve/main/{}", file.repository, file.file_name);
  if (!file.lfs) {
    // The default tag is 16 hex digits of `std::hash`, whose values differ between standard
    // libraries, so tests should compare with the returned tag.
    std::string etag = file.etag.empty() ? fmt::format("{:016x}", std::hash<std::string>{}(file.content)) : file.etag;
    server.serve_file(path, FakeFile::of(file.content, {{"ETag", "\"" + etag + "\""}, {"x-repo-commit", file.commit}}));
    return etag;
  }
  std::string etag = file.etag.empty() ? sha256_hex(file.content) : file.etag;
  const std::string cdn = "/cdn/" + etag;
  // The reply here has a different ETag from the returned one, so a client that names its blob
  // after this reply, not after x-linked-etag, ends up with another name.
  server.serve_file(cdn, FakeFile::of(file.content, {{"ETag", "\"cdn-" + etag.substr(0, 8) + "\""}}));
  // The empty method redirects HEAD and GET alike. `[=]` copies the object behind `file`, so the
  // handler stays valid after the caller's argument is gone.
  server.on("", path, [=, size = file.content.size()](const FakeRequest&, FakeResponse& response) {
    response.send(302, {{"Location", cdn},
                        {"x-repo-commit", file.commit},
                        {"x-linked-etag", "\"" + etag + "\""},
                        {"x-linked-size", std::to_string(size)},
                        {"ETag", "W/\"not-the-content\""}},
                  {});
  });
  return etag;
}

// Owned jointly with the GET handler, which can therefore outlive the `HeldHubFile`. `held` never
// goes down and `released` never goes back to false.
struct HeldHubFile::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t held = 0;
  std::size_t body_requests = 0;
  bool released = false;
};

HeldHubFile::HeldHubFile(FakeHttpServer& server, std::string repository, std::string file_name, std::uint64_t size,
                         std::uint64_t opening)
    : state_(std::make_shared<State>()) {
  const std::string path = fmt::format("/{}/resolve/main/{}", repository, file_name);
  server.on("HEAD", path, [size](const FakeRequest&, FakeResponse& response) {
    response.send_head(200, {{"Content-Length", std::to_string(size)}});
  });
  server.on("GET", path, [state = state_, size, opening](const FakeRequest& request, FakeResponse& response) {
    const std::string range = request.header("Range").value_or("");
    std::uint64_t first = 0, last = 0;
    // Both ends of the range are required: a missing header or an open "bytes=5-" fails to parse
    // and gets 416, as does an end at or past `size`.
    if (std::sscanf(range.c_str(), "bytes=%" SCNu64 "-%" SCNu64, &first, &last) != 2 || last >= size) {
      response.send(416);
      return;
    }
    HeaderLines head = {{"Content-Range", fmt::format("bytes {}-{}/{}", first, last, size)},
                        {"Content-Length", std::to_string(last - first + 1)},
                        {"ETag", "\"held-file\""},
                        {"x-repo-commit", "0123456789abcdef0123456789abcdef01234567"}};
    // This one-byte probe counts as the metadata request, so it is neither held nor counted.
    if (range == "bytes=0-0") {
      response.send_head(206, head);
      response.write(pattern_bytes(0, 1));
      return;
    }
    // A short range caps the opening: for bytes 0-99 and an opening of 1024, all 100 bytes go out
    // before the hold and none remain.
    const std::uint64_t sent_first = std::min<std::uint64_t>(opening, last - first + 1);
    {
      std::unique_lock lock(state->mutex);
      ++state->body_requests;
      ++state->held;
      state->changed.notify_all();
    }
    response.send_head(206, head);
    response.write(pattern_bytes(first, static_cast<std::size_t>(sent_first)));
    {
      std::unique_lock lock(state->mutex);
      // The wait gives up the mutex, so several ranges can be held at once; after a release, later
      // requests pass straight through.
      state->changed.wait(lock, [&] { return state->released; });
    }
    // Sends pieces of at most 64 KiB, checking for a closed connection between them. For bytes
    // 0-99999 after an opening of 1024, that is 65536 and then 33440 bytes.
    for (std::uint64_t at = first + sent_first; at <= last && !response.closed();) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(1 << 16, last - at + 1));
      response.write(pattern_bytes(at, piece));
      at += piece;
    }
  });
}

// Held handlers wake only for the release flag, not for the server's stop, so the server could not
// join their threads without this.
HeldHubFile::~HeldHubFile() { release(); }

bool HeldHubFile::wait_for_held(std::size_t count) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::minutes(1), [&] { return state_->held >= count; });
}

void HeldHubFile::release() {
  std::lock_guard lock(state_->mutex);
  state_->released = true;
  state_->changed.notify_all();
}

std::size_t HeldHubFile::body_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->body_requests;
}

HubEndpointOverride::HubEndpointOverride(const std::string& endpoint) {
  // Copied before `setenv`, which may invalidate the pointer. An unset variable leaves `previous_`
  // empty, so the destructor unsets it rather than setting it to "".
  if (const char* value = std::getenv("HF_ENDPOINT")) previous_ = value;
  ::setenv("HF_ENDPOINT", endpoint.c_str(), 1);
}

HubEndpointOverride::~HubEndpointOverride() {
  if (previous_)
    ::setenv("HF_ENDPOINT", previous_->c_str(), 1);
  else
    ::unsetenv("HF_ENDPOINT");
}

}  // namespace velumi::testing
