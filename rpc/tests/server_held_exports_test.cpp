// An export holds its waiting place until its reply is written: a client
// that asks for an export and does not read it keeps the place, so that
// with every export place held so the next export is refused with 429,
// and the place is free again once the stalled reply ends.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rpc/server/waiting_places.h"
#include "rpc/tests/routes_project_fixture.h"

namespace velumi::rpc {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

// Far more than the server's send buffer and a non-reader's receive
// buffer hold, so that the reply's writing stalls.
constexpr std::size_t kUnreadExport = std::size_t{24} << 20;
constexpr std::string_view kExportRequestBody = R"({"format":"vlm"})";

class HeldExports : public testing::ProjectRoutesFixture {
 protected:
  // Only the client ends a stalled write here, not the write deadline.
  ConnectionLimits connection_limits() override {
    ConnectionLimits limits;
    limits.io_timeout = 120s;
    limits.write_rate_grace = 120s;
    return limits;
  }

  // A project whose archive is `kUnreadExport` bytes of noise (stored, not
  // deflated, in the archive).
  void open_large_project() {
    auto project = open_new("Held");
    std::string noise(kUnreadExport, '\0');
    std::mt19937_64 random(69);
    for (std::size_t i = 0; i + 8 <= noise.size(); i += 8) {
      const std::uint64_t bits = random();
      std::memcpy(noise.data() + i, &bits, 8);
    }
    auto blob = project->blobs().put(std::string_view(noise));
    ASSERT_TRUE(blob) << blob.error().to_string();
    core::Page page{core::PageId::generate(), "page", 1, 1, {}};
    core::Node source{core::NodeId::generate(), core::Transform{}, true,
                      core::ImageData{core::ImageRole::source, *blob, 1.0f, 1, 1, std::nullopt}};
    page.nodes.push_back(source.id, source);
    ASSERT_TRUE(app().apply(core::Op::AddPage{std::move(page), 0}));
  }

  std::string export_request() const {
    return "POST /api/v1/projects/current/export HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(kExportRequestBody.size()) + "\r\n\r\n" + std::string(kExportRequestBody);
  }

  // A client with a small receive buffer that asks for an export and reads
  // only the first bytes of its reply: the reply is being written then.
  RawConnection stalled_export(std::string& first_bytes) {
    RawConnection connection(running_.server->port(), "127.0.0.1", 4096);
    EXPECT_TRUE(connection.send(export_request()));
    // The export runs before the first byte; it may take a while.
    for (int i = 0; i < 60 && first_bytes.empty(); ++i) first_bytes = connection.read_some();
    EXPECT_TRUE(first_bytes.starts_with("HTTP/1.1 200")) << first_bytes.substr(0, 200);
    return connection;
  }

  // The export's reply on a client that reads it all.
  httplib::Result export_now() {
    auto client = running_.client();
    client.set_read_timeout(60, 0);
    return client.Post("/api/v1/projects/current/export", std::string(kExportRequestBody), "application/json");
  }

  // Exports until one is answered with 200 (the place comes back just
  // after the stalled reply's last byte or its client's close), bounded.
  int export_status_once_free() {
    const auto until = std::chrono::steady_clock::now() + 60s;
    int status = -1;
    for (; std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      auto reply = export_now();
      status = reply ? reply->status : -1;
      if (status != 429) break;
    }
    return status;
  }
};

// The bytes the head of `first_bytes` announces, head included.
std::size_t whole_reply_size(const std::string& first_bytes) {
  const std::size_t head_end = first_bytes.find("\r\n\r\n");
  const std::size_t length_at = first_bytes.find("Content-Length: ");
  if (head_end == std::string::npos || length_at == std::string::npos || length_at > head_end) return 0;
  return head_end + 4 + std::stoull(first_bytes.substr(length_at + 16));
}

TEST_F(HeldExports, AStalledExportReplyHoldsItsPlaceUntilItsClientReadsOrCloses) {
  open_large_project();
  if (HasFatalFailure()) return;
  ASSERT_EQ(waiting_limits::exports, 2u);
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "the client reads the reply" : "the client closes");
    std::vector<std::string> first_bytes(waiting_limits::exports);
    std::vector<RawConnection> stalled;
    for (auto& bytes : first_bytes) stalled.push_back(stalled_export(bytes));

    // Both places are held by replies being written: the next export is
    // refused at once.
    auto refused = export_now();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429);
    EXPECT_EQ(refused->get_header_value("Retry-After"), "1");
    EXPECT_EQ(refused->body, R"({"status":429,"message":"too many exports are waiting at once (2); try again when )"
                             R"(one has finished"})");

    if (reads) {
      for (std::size_t i = 0; i < stalled.size(); ++i) {
        const std::size_t whole = whole_reply_size(first_bytes[i]);
        ASSERT_GT(whole, kUnreadExport);
        std::size_t got = first_bytes[i].size();
        while (got < whole) {
          const std::string more = stalled[i].read_some();
          if (more.empty()) break;
          got += more.size();
        }
        EXPECT_EQ(got, whole);
      }
    } else {
      stalled.clear();
    }
    EXPECT_EQ(export_status_once_free(), 200);
  }
}

}  // namespace
}  // namespace velumi::rpc
