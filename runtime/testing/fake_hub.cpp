#include "runtime/testing/fake_hub.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdlib>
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
    std::string etag = file.etag.empty() ? fmt::format("{:016x}", std::hash<std::string>{}(file.content)) : file.etag;
    server.serve_file(path, FakeFile::of(file.content, {{"ETag", "\"" + etag + "\""}, {"x-repo-commit", file.commit}}));
    return etag;
  }
  std::string etag = file.etag.empty() ? sha256_hex(file.content) : file.etag;
  const std::string cdn = "/cdn/" + etag;
  server.serve_file(cdn, FakeFile::of(file.content, {{"ETag", "\"cdn-" + etag.substr(0, 8) + "\""}}));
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

HubEndpointOverride::HubEndpointOverride(const std::string& endpoint) {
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
