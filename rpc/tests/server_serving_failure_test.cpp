// A server whose listening socket errs while serving stops serving and
// says so through its failure handler (the executable ends the process
// there), instead of ending its serve loop in silence.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "rpc/api/api_router.h"
#include "rpc/server/http_server.h"

namespace velumi::rpc {
namespace {

using namespace std::chrono_literals;

// The descriptor of this process's socket that listens on `port`, or -1.
int listener_on(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && ntohs(address.sin_port) == port)
      return fd;
  }
  return -1;
}

TEST(ServerServingFailure, AListenerThatErrsEndsServingThroughTheFailureHandler) {
  auto state = RpcState::create(nullptr);
  ServerOptions options;
  options.port = 0;
  auto server = HttpServer::bind(options, state, api_router(state), nullptr);
  ASSERT_TRUE(server) << server.error().to_string();
  std::promise<std::string> failed;
  (*server)->on_serving_failed([&](const Error& error) { failed.set_value(error.to_string()); });
  (*server)->start();

  const int listener = listener_on((*server)->port());
  ASSERT_GE(listener, 0);
  ::shutdown(listener, SHUT_RDWR);
  auto failure = failed.get_future();
  ASSERT_EQ(failure.wait_for(10s), std::future_status::ready);
  const std::string message = failure.get();
  EXPECT_TRUE(message.starts_with("failed to accept connections: ")) << message;
}

}  // namespace
}  // namespace velumi::rpc
