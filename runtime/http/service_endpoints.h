#pragma once
// The base addresses of every outside service the program talks to, in one
// place, so that a mirror, a proxy set-up or a test's loopback server can
// stand in for each of them. Each is read from the environment on every
// call (no trailing "/"):
//
//   hub            HF_ENDPOINT (the hub clients' own convention), else the public Hugging Face hub
//   releases       VELUMI_RELEASES_ENDPOINT, else the code-hosting service's release downloads
//   package_index  VELUMI_PACKAGE_INDEX_ENDPOINT, else the Python Package Index
//   font_files     VELUMI_FONT_FILES_ENDPOINT, else the raw-file host of the Google Fonts repository

#include <string>
#include <string_view>

namespace velumi::runtime {

struct ServiceEndpoints {
  std::string hub;
  std::string releases;
  std::string package_index;
  std::string font_files;
};

ServiceEndpoints service_endpoints();

// The value of the environment variable `variable` when set and not empty,
// else `fallback`, without trailing "/": how each base address above (and
// the online translation providers' origins) is read.
std::string service_endpoint(const char* variable, std::string_view fallback);

}  // namespace velumi::runtime
