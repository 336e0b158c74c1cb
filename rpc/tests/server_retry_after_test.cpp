// Every refusal for want of room says when to come back: the 503s of the
// connection caps, of the request bodies' budget and of a missing runtime
// carry "Retry-After", as the 429s of the waiting places do.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rpc/tests/server_test_support.h"

namespace velumi::rpc {
namespace {

using testing::HeldRequests;
using testing::RawConnection;

// The refused reply's head and body, as a raw client reads it.
struct BusyCase {
  const char* name;
  const char* message;
  std::function<std::string()> refused_reply;
};

std::string head_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n") + 2); }

TEST(ServerRetryAfter, EveryRefusalForWantOfRoomSaysWhenToComeBack) {
  constexpr std::size_t large_body = std::size_t{17} << 20;  // a large body: the large bodies' budget
  const std::vector<BusyCase> cases = {
      {"every place held by a request being answered", R"({"status":503,"message":"too many connections"})",
       [] {
         ConnectionLimits limits;
         limits.max_connections = 2;
         limits.max_connections_per_address = 2;
         HeldRequests gate;
         auto running = testing::start_server({gate.route()}, 64, limits);
         std::vector<RawConnection> held;
         for (int i = 0; i < 2; ++i) {
           held.emplace_back(running.server->port());
           held.back().send("GET /api/v1/test/held HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
         }
         EXPECT_TRUE(gate.wait_for(2));
         RawConnection third(running.server->port());
         third.send("GET /api/v1/meta HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
         std::string reply = third.read_until_closed();
         gate.open();
         return reply;
       }},
      {"the large bodies' budget held by a body being answered",
       "Failed to buffer the request body: the request bodies in progress hold all the memory set aside for them",
       [&] {
         ServerOptions options;
         options.body_limit = large_body;
         options.body_budget = large_body + large_body / 2;
         HeldRequests gate;
         Route route = gate.route("POST", "/test/held-body");
         route.body_limit = large_body;
         auto running = testing::start_server_with(options, {route});
         const std::string head = "POST /api/v1/test/held-body HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                  std::to_string(large_body) + "\r\n\r\n";
         RawConnection first(running.server->port());
         first.send(head + std::string(large_body, 'x'));
         EXPECT_TRUE(gate.wait_for(1));
         // Its claim grows as its bytes arrive, and finds no room.
         RawConnection second(running.server->port());
         second.send(head + std::string(large_body, 'x'));
         std::string reply = second.read_until_closed();
         gate.open();
         return reply;
       }},
      {"no runtime to fetch a font with", R"({"status":503,"message":"the runtime is not available"})",
       [] {
         auto running = testing::start_server();
         testing::publish_default_app(*running.state);
         return testing::raw_exchange(running.server->port(),
                                      "POST /api/v1/google-fonts/Roboto/fetch HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                      "Content-Length: 0\r\nConnection: close\r\n\r\n");
       }},
  };
  for (const BusyCase& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string reply = row.refused_reply();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 503")) << reply.substr(0, 300);
    EXPECT_NE(head_of(reply).find("\r\nRetry-After: 1\r\n"), std::string::npos) << head_of(reply);
    EXPECT_NE(reply.find(row.message), std::string::npos) << reply.substr(0, 300);
  }
}

}  // namespace
}  // namespace velumi::rpc
