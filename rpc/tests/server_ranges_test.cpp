// A reply's byte range: one range is served, a request for many (whose
// multipart reply the HTTP library would build whole in memory, many times
// the resource's size) gets the whole resource once.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/tests/peak_memory.h"
#include "rpc/api/api_router.h"
#include "rpc/server/byte_range.h"
#include "rpc/tests/server_test_support.h"

namespace velumi::rpc {
namespace {

using testing::RawConnection;

// One script of 1 MiB, as the interface's bundle is.
class OneScript final : public UiAssetSource {
 public:
  OneScript() : bytes_(1 << 20, '\0') {
    // Byte i is the letter at i % 26, so a slice cut at a slightly wrong offset shows up as
    // different text: bytes 10-19 read "klmnopqrst".
    for (std::size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<char>('a' + i % 26);
  }
  std::optional<UiAsset> get(std::string_view path) const override {
    if (path != "app.js") return std::nullopt;
    return UiAsset{bytes_, "text/javascript"};
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

struct RangeReply {
  std::string head;
  std::string body;
};

// Sends one raw request and splits the reply at its first blank line. The Connection: close header
// matters, since the read goes on until the server closes.
RangeReply get_range(std::uint16_t port, const std::string& range) {
  RawConnection connection(port);
  connection.send("GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nRange: " + range + "\r\n\r\n");
  const std::string reply = connection.read_until_closed();
  const std::size_t end = reply.find("\r\n\r\n");
  // A reply without a blank line comes back whole as the head, so the status check fails with the
  // full text printed.
  if (end == std::string::npos) return {reply, {}};
  // The head keeps the line break of its last header (end + 2), so a search for a header value
  // followed by "\r\n" also matches when that header comes last.
  return {reply.substr(0, end + 2), reply.substr(end + 4)};
}

TEST(ServerRanges, OneRangeIsServedAndManyGetTheWholeResource) {
  auto script = std::make_shared<OneScript>();
  auto state = RpcState::create(nullptr);
  ServerOptions options;
  // Port 0 lets the system pick a free port, which is read back from the server below.
  options.port = 0;
  auto server = HttpServer::bind(options, state, api_router(state), script);
  ASSERT_TRUE(server) << server.error().to_string();
  (*server)->start();
  testing::publish_default_app(*state);
  const std::uint16_t port = (*server)->port();
  const std::string& whole = script->bytes();

  std::string many = "bytes=0-";
  // 1,999 repeats after the first range make 2,000, each asking for the whole script.
  for (int i = 1; i < 2000; ++i) many += ",0-";
  struct Row {
    std::string name;
    std::string range;
    std::string status_line;
    std::string content_range;  // "" when the reply has none
    std::string body;
  };
  // The script has 1,048,576 bytes, so its last offset is 1048575. A suffix of 5 starts at 1048576
  // - 5 = 1048571, an end past the resource is cut to 1048575, and a start equal to the size is
  // already out of range.
  const std::vector<Row> rows = {
      {"2,000 ranges of the whole", many, "HTTP/1.1 200 OK", "", whole},
      {"overlapping ranges", "bytes=0-99,50-149", "HTTP/1.1 200 OK", "", whole},
      {"two ranges apart", "bytes=0-0,-1", "HTTP/1.1 200 OK", "", whole},
      {"one range", "bytes=10-19", "HTTP/1.1 206 Partial Content", "bytes 10-19/1048576", whole.substr(10, 10)},
      {"the last bytes", "bytes=-5", "HTTP/1.1 206 Partial Content", "bytes 1048571-1048575/1048576",
       whole.substr(1048571)},
      {"an end past the resource", "bytes=1048570-99999999", "HTTP/1.1 206 Partial Content",
       "bytes 1048570-1048575/1048576", whole.substr(1048570)},
      {"a start past the resource", "bytes=1048576-", "HTTP/1.1 416 Range Not Satisfiable", "bytes */1048576", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Made anew for each row before its request, so that growth is measured per request.
    const velumi::testing::PeakMemory peak;
    const RangeReply reply = get_range(port, row.range);
    EXPECT_TRUE(reply.head.starts_with(row.status_line + "\r\n")) << reply.head;
    if (row.content_range.empty()) EXPECT_EQ(reply.head.find("Content-Range"), std::string::npos) << reply.head;
    else EXPECT_NE(reply.head.find("Content-Range: " + row.content_range + "\r\n"), std::string::npos) << reply.head;
    EXPECT_EQ(reply.body.size(), row.body.size());
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print two strings of a megabyte.
    EXPECT_TRUE(reply.body == row.body);
    // The reply is never more than the resource: 2,000 copies would be 2 GiB.
    EXPECT_LT(peak.growth_bytes(), std::uint64_t{64} << 20);
  }
  EXPECT_EQ(testing::meta_status(port), 200);
}

TEST(ServerRanges, ReadingOfTheHeader) {
  struct Row {
    std::string_view header;
    std::uint64_t size;
    ByteRange expected;
  };
  // The expected numbers are an offset and a length, not an end: "2-4" gives 2 and 3. A
  // well-formed range that selects no byte is unsatisfiable, while a header that is malformed,
  // reversed, in another unit, lists several ranges or overflows 64 bits falls back to the whole
  // resource. Empty list items are skipped, so ", 2-4 ," still counts as one range.
  const Row rows[] = {
      {"bytes=0-", 10, {ByteRange::part, 0, 10}},
      {"bytes=, 2-4 ,", 10, {ByteRange::part, 2, 3}},
      {"Bytes = 2-4", 10, {ByteRange::part, 2, 3}},
      {"bytes=-20", 10, {ByteRange::part, 0, 10}},
      {"bytes=-0", 10, {ByteRange::unsatisfiable}},
      {"bytes=0-", 0, {ByteRange::unsatisfiable}},
      {"bytes=10-", 10, {ByteRange::unsatisfiable}},
      {"bytes=5-2", 10, {ByteRange::whole}},
      {"bytes=1-2,3-4", 10, {ByteRange::whole}},
      {"bytes=0x1-2", 10, {ByteRange::whole}},
      {"bytes=99999999999999999999-", 10, {ByteRange::whole}},
      {"items=0-1", 10, {ByteRange::whole}},
      {"bytes=", 10, {ByteRange::whole}},
      {"bytes=1", 10, {ByteRange::whole}},
  };
  for (const auto& row : rows) {
    const ByteRange got = byte_range_of(row.header, row.size);
    EXPECT_EQ(got.kind, row.expected.kind) << row.header;
    // Offset and length are compared for the whole and unsatisfiable kinds too, so these must keep
    // the values a ByteRange has when only its kind is given.
    EXPECT_EQ(got.offset, row.expected.offset) << row.header;
    EXPECT_EQ(got.length, row.expected.length) << row.header;
  }
}

}  // namespace
}  // namespace velumi::rpc
