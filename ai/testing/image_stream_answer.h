#pragma once
// What a loopback stand-in for the image-generation service answers to an
// image request that succeeds: an event stream whose last event before the
// closing "[DONE]" is an image-generation call carrying `result`.

#include <string_view>

#include "runtime/testing/fake_http_server.h"

namespace velumi::ai::testing {

void answer_image(velumi::testing::FakeResponse& response, std::string_view result = "QUJD");

}  // namespace velumi::ai::testing
