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

namespace velumi::runtime {

struct ServiceEndpoints {
  std::string hub;
  std::string releases;
  std::string package_index;
  std::string font_files;
};

ServiceEndpoints service_endpoints();

}  // namespace velumi::runtime
