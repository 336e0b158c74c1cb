#pragma once
// A stand-in for the Hugging Face hub on a `FakeHttpServer`, for tests that
// fetch model files: "/{repo}/resolve/main/{file}" answers the metadata
// request and the ranged body requests as the hub does. A large-file
// (`lfs`) file is answered with a redirect to "/cdn/{sha256}" that carries
// "x-linked-etag", as the hub does for files kept in large-file storage.
//
//   velumi::testing::FakeHttpServer hub;
//   testing::HubEndpointOverride endpoint(hub.url());
//   velumi::testing::serve_hub_file(hub, {.repository = "brightfen/x", .file_name = "config.json", .content = "{}"});

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/testing/fake_http_server.h"

namespace velumi::testing {

struct FakeHubFile {
  std::string repository;
  std::string file_name;
  std::string content;
  std::string commit = "0123456789abcdef0123456789abcdef01234567";
  std::string etag;  // default: derived from the content; for `lfs` its SHA-256
  bool lfs = false;
};

// The entity tag under which the file lands in the cache's blobs.
std::string serve_hub_file(FakeHttpServer& server, const FakeHubFile& file);

// A hub file of `size` pattern bytes (`pattern_bytes`) whose body ranges
// are caught in flight: each sends its head and its first `opening` bytes,
// then holds until `release` (after which it sends the rest, unless the
// client has hung up). The metadata request is answered at once. Declare it
// after the server: it releases what it holds when it goes.
class HeldHubFile {
 public:
  HeldHubFile(FakeHttpServer& server, std::string repository, std::string file_name, std::uint64_t size,
              std::uint64_t opening = 1024);
  ~HeldHubFile();
  HeldHubFile(const HeldHubFile&) = delete;
  HeldHubFile& operator=(const HeldHubFile&) = delete;

  // Waits until `count` body ranges are held; false after a minute.
  bool wait_for_held(std::size_t count) const;
  void release();
  // Body range requests received so far (the metadata request not counted).
  std::size_t body_requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Sets HF_ENDPOINT for the life of the guard and restores it afterwards.
class HubEndpointOverride {
 public:
  explicit HubEndpointOverride(const std::string& endpoint);
  ~HubEndpointOverride();
  HubEndpointOverride(const HubEndpointOverride&) = delete;
  HubEndpointOverride& operator=(const HubEndpointOverride&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace velumi::testing
