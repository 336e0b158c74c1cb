#pragma once
// The scene of an update test: a folder holding a stand-in executable, a
// loopback release feed and package server, and the test's signing key.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/tests/scratch_dir.h"
#include "runtime/http/http_client.h"
#include "runtime/testing/fake_http_server.h"
#include "shell/tests/update_signing.h"
#include "shell/updater/updater.h"

namespace velumi::shell::testing {

namespace fs = std::filesystem;
using velumi::testing::FakeFile;
using velumi::testing::FakeHttpServer;
using velumi::testing::FakeRequest;
using velumi::testing::FakeResponse;
using velumi::testing::SigningKey;

inline constexpr const char* kRunningVersion = "0.61.2";
inline constexpr const char* kOldExecutable = "#!/bin/sh\necho the running version\n";

inline std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string feed_json(const std::string& version, const std::string& url, const std::string& signature,
                             const std::string& notes = "Fixes") {
  json::Value entry = json::Value::from_members({{"url", url}, {"signature", signature}});
  return json::to_text(json::Value::from_members(
      {{"version", version},
       {"notes", notes},
       {"pub_date", "2025-05-01T00:00:00Z"},
       {"platforms", json::Value::from_members({{"linux-x86_64", std::move(entry)}})}}));
}

// A folder with a stand-in executable, a loopback feed, the test's key.
struct UpdateSite {
  ScratchDir dir;
  FakeHttpServer server;
  SigningKey key;
  fs::path executable = dir.path() / "velumi";

  UpdateSite() { dir.write(executable, std::as_bytes(std::span(std::string_view(kOldExecutable)))); }

  std::string feed_url() const { return server.url() + "/latest.json"; }

  // The feed offers `version`, whose package is `package` signed as `signature`.
  void offer(const std::string& version, std::string package, std::string signature, std::string notes = "Fixes") {
    server.on("GET", "/latest.json", [=, url = server.url() + "/velumi.tar.gz"](const FakeRequest&, FakeResponse& r) {
      r.send(200, {{"Content-Type", "application/json"}}, feed_json(version, url, signature, notes));
    });
    // Under GET, so that it replaces a package handler a test set before.
    server.on("GET", "/velumi.tar.gz", [file = FakeFile::of(std::move(package))](const FakeRequest& request,
                                                                                FakeResponse& response) {
      velumi::testing::serve_file_request(request, response, file);
    });
  }

  std::unique_ptr<Updater> updater(runtime::HttpSettings http = {std::chrono::seconds(5), std::chrono::seconds(30), 0},
                                   std::uint64_t max_package_bytes = kMaxUpdatePackageBytes,
                                   std::uint64_t max_unpacked_bytes = kMaxUnpackedUpdateBytes) {
    UpdaterSettings settings{feed_url(), key.public_key_text(), kRunningVersion, executable, max_package_bytes,
                             max_unpacked_bytes};
    return std::make_unique<Updater>(settings, std::make_shared<runtime::HttpClient>(http, runtime::HttpClientOptions{}));
  }
};

}  // namespace velumi::shell::testing
