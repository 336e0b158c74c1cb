// The request reader on its own, fed as a connection feeds it (in slices of
// any size): a body never passes its limit, whatever frames it, a target
// in absolute form is read as its path, its authority as the Host, and a
// target of no form the server serves is refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rpc/server/request_reader.h"

namespace velumi::rpc {
namespace {

constexpr std::uint64_t kBodyLimit = 4096;

struct Read {
  int status = 0;  // the refusal's, 0 when the request was read whole
  std::uint64_t received = 0;
  std::unique_ptr<RequestReader> reader;
};

// Feeds `input` `slice` bytes at a time, the body under `kBodyLimit`.
Read read_in_slices(std::string_view input, std::size_t slice) {
  Read read;
  read.reader = std::make_unique<RequestReader>(RequestReaderLimits{});
  RequestReader& reader = *read.reader;
  std::string pending;
  std::size_t fed = 0;
  const auto feed = [&] {
    const std::size_t n = std::min(slice, input.size() - fed);
    pending.append(input.substr(fed, n));
    fed += n;
    return n > 0;
  };
  while (!reader.head_done() && !reader.failed()) {
    if (!feed()) break;
    const std::size_t used = reader.put_head(pending);
    if (reader.head_done()) pending.erase(0, used);
  }
  if (reader.head_done()) {
    reader.set_body_limit(kBodyLimit);
    const BodySink sink = [&](std::string_view bytes) {
      read.received += bytes.size();
      return true;
    };
    while (!reader.failed() && !reader.body_done()) {
      pending.erase(0, reader.put_body(pending, sink));
      if (reader.body_done() || reader.failed() || !feed()) break;
    }
  }
  if (reader.failed()) read.status = reader.refusal()->status;
  return read;
}

std::string chunk(std::size_t size) {
  char line[32];
  std::snprintf(line, sizeof line, "%zx\r\n", size);
  return line + std::string(size, 'x') + "\r\n";
}

TEST(RequestReaderBody, NoByteOfABodyPastItsLimitReachesTheSink) {
  const std::string head = "POST /x HTTP/1.1\r\nHost: a\r\n";
  struct Row {
    std::string name;
    std::string request;
    int status;
    std::uint64_t most_received;  // at most this much reaches the sink
  };
  const std::vector<Row> rows = {
      {"a declared length past the limit", head + "Content-Length: 5000\r\n\r\n" + std::string(5000, 'x'), 413, 0},
      {"a declared length at the limit", head + "Content-Length: 4096\r\n\r\n" + std::string(4096, 'x'), 0, 4096},
      {"one chunk past the limit", head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(5000) + "0\r\n\r\n", 413, 0},
      {"chunks that pass it together",
       head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(3000) + chunk(3000) + "0\r\n\r\n", 413, 3000},
      {"chunks up to it", head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(4000) + chunk(96) + "0\r\n\r\n", 0,
       4096},
  };
  for (const auto& row : rows) {
    for (const std::size_t slice : {std::size_t{1}, std::size_t{256}, row.request.size()}) {
      SCOPED_TRACE(row.name + ", in slices of " + std::to_string(slice));
      const Read read = read_in_slices(row.request, slice);
      EXPECT_EQ(read.status, row.status);
      EXPECT_LE(read.received, row.most_received);
      if (row.status == 0) {
        EXPECT_EQ(read.received, row.most_received);
      }
      EXPECT_EQ(read.received, read.reader->body_bytes());
    }
  }
}

TEST(RequestReaderTarget, ATargetInAbsoluteFormIsReadAsItsPathWithItsAuthorityForTheHost) {
  struct Row {
    std::string name;
    std::string target;
    std::string host_field;
    std::string host;  // the Host read
    std::string target_read;
    std::string path;
  };
  const std::vector<Row> rows = {
      {"origin form", "/a%20b?c=d", "localhost:8080", "localhost:8080", "/a%20b?c=d", "/a b"},
      {"absolute form", "http://127.0.0.1:8080/a%20b?c=d", "127.0.0.1:8080", "127.0.0.1:8080", "/a%20b?c=d", "/a b"},
      {"the scheme in capitals, another Host", "HTTP://localhost:8080/a", "evil.example", "localhost:8080", "/a", "/a"},
      {"no path", "http://localhost?x=1", "localhost", "localhost", "/?x=1", "/"},
      {"no path nor query", "http://[::1]:8080", "localhost", "[::1]:8080", "/", "/"},
      // Read as sent: the server refuses a Host that is no host and port.
      {"userinfo", "http://evil.example@127.0.0.1/a", "127.0.0.1", "evil.example@127.0.0.1", "/a", "/a"},
      {"no host", "http:///a", "127.0.0.1", "", "/a", "/a"},
      {"a query that names a URL", "/a?next=https://evil.example/", "a", "a", "/a?next=https://evil.example/", "/a"},
      {"the asterisk", "*", "a", "a", "*", "*"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string request = "GET " + row.target + " HTTP/1.1\r\nHost: " + row.host_field + "\r\n\r\n";
    for (const std::size_t slice : {std::size_t{1}, request.size()}) {
      const Read read = read_in_slices(request, slice);
      ASSERT_EQ(read.status, 0);
      const HttpRequest& req = read.reader->request();
      EXPECT_EQ(req.headers.count("Host"), 1u);
      EXPECT_EQ(req.get_header_value("Host"), row.host);
      EXPECT_EQ(req.target, row.target_read);
      EXPECT_EQ(req.path, row.path);
    }
  }
}

// A request-target has no fragment and is a path, an "http://" URL or
// "*" (RFC 9112, section 3.2): anything else is refused before a route
// could read it as a path of its own.
TEST(RequestReaderTarget, ATargetOfNoFormThisServerServesIsRefused) {
  struct Row {
    std::string target;
    std::string message;
  };
  const std::string fragment = "request target has a fragment";
  const std::string no_form = "request target is neither a path nor an http URL";
  const std::vector<Row> rows = {
      {"/api/v1/meta#frag", fragment},
      {"/api/v1/meta?x=1#frag", fragment},
      {"/#", fragment},
      {"http://127.0.0.1:8080#frag/api/v1/meta", fragment},
      {"http://127.0.0.1:8080/api/v1/meta#frag", fragment},
      {"https://127.0.0.1:8080/api/v1/meta", no_form},
      {"ftp://127.0.0.1/api/v1/meta", no_form},
      {"HTTPS://127.0.0.1/", no_form},
      {"http:/api/v1/meta", no_form},
      {"api/v1/meta", no_form},
      {"127.0.0.1:8080", no_form},
      {"**", no_form},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    const std::string request = "GET " + row.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (const std::size_t slice : {std::size_t{1}, request.size()}) {
      const Read read = read_in_slices(request, slice);
      EXPECT_EQ(read.status, 400);
      ASSERT_TRUE(read.reader->refusal());
      EXPECT_EQ(read.reader->refusal()->message, row.message);
    }
  }
}

}  // namespace
}  // namespace velumi::rpc
