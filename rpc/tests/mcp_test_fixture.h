/*
 * Runs one HTTP server per test and drives it through real client requests to /mcp. The helpers
 * stack: send makes a single request, call wraps a JSON-RPC body around it and parses the
 * event-stream answer, and tool reduces a tool call to one comparable string. call and tool need
 * an identifier from open_session first. SetUp starts the server without an app, so tests that
 * need one also call publish_app.
 */
#pragma once
// A running server with the agent endpoint mounted, and the requests the
// agent-endpoint tests send: sessions, calls and tool calls.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <string>

#include "app/app.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/tests/scratch_dir.h"
#include "rpc/mcp/mcp_transport.h"
#include "rpc/tests/server_test_support.h"

namespace velumi::rpc::testing {

namespace fs = std::filesystem;

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})";
constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";

inline std::string compact(const json::Value& value) {
  std::string out;
  json::Writer(out).value(value);
  return out;
}

// The data of the first "message" event of an SSE body, parsed.
inline json::Value sse_message(const std::string& body) {
  // Only the first data line counts. For "event: message\ndata: {}\n\n", at is 15 and end is 23,
  // so 23 - 15 - 6 leaves the 2 characters of "{}". Without a newline, end is npos and the rest of
  // the body is taken.
  auto at = body.find("data: ");
  if (at == std::string::npos) return json::Value("no data in: " + body);
  auto end = body.find('\n', at);
  auto parsed = json::parse(std::string_view(body).substr(at + 6, end - at - 6));
  return parsed ? *parsed : json::Value("bad data in: " + body);
}

struct McpReply {
  // Stays 0 when no HTTP reply arrived, so it matches no real status.
  int status = 0;
  std::string body;
  httplib::Headers headers;
};

class McpFixture : public ::testing::Test {
 protected:
  void start(mcp::McpSettings settings = {}, std::size_t body_limit = std::size_t{1} << 20,
             ConnectionLimits limits = {}) {
    // Replaces whatever poll the caller put in settings.
    settings.poll = std::chrono::milliseconds(20);
    running_ = start_server({}, body_limit, limits, limits.max_streams,
                            [settings](HttpServer& server, std::shared_ptr<RpcState> state) {
                              mcp::mount_mcp_service(server, std::move(state), "1.2.3-test", settings);
                            });
  }
  void SetUp() override { start(); }
  void TearDown() override {
    // app() is asked for only once an app was published, as some tests never do so; whether there
    // was a project to close does not matter here.
    if (running_.state->app_ready()) (void)running_.state->app().close_project();
  }

  void publish_app() {
    app::config::AppConfig config;
    config.data.path = scratch_.path();
    auto app =
        app::App::create(std::move(config), nullptr, false, running_.state->clone_bootstrap_handles(), "1.2.3-test");
    // A failed ASSERT leaves only this function; the calling SetUp or test body runs on.
    ASSERT_TRUE(app) << app.error().to_string();
    ASSERT_EQ(running_.state->publish_app(*app), nullptr);
  }

  fs::path projects_root() const { return scratch_.path() / "projects"; }

  McpReply send(const std::string& method, std::string_view body, httplib::Headers headers = {},
             bool default_accept = true) {
    auto client = running_.client();
    // An Accept header from the caller wins over the default, and default_accept false adds none.
    // Below, a method name other than the four compared is sent as OPTIONS, and the body is used
    // only for POST and PUT.
    if (default_accept && !headers.contains("Accept")) headers.emplace("Accept", "application/json, text/event-stream");
    httplib::Result result = method == "POST" ? client.Post("/mcp", headers, std::string(body), "application/json")
                             : method == "GET" ? client.Get("/mcp", headers)
                             : method == "DELETE" ? client.Delete("/mcp", headers)
                             : method == "PUT" ? client.Put("/mcp", headers, std::string(body), "application/json")
                                                : client.Options("/mcp", headers);
    if (!result) return {};
    return {result->status, result->body, result->headers};
  }

  // A fresh session's identifier.
  std::string open_session() {
    auto reply = send("POST", kInitialize);
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto it = reply.headers.find("Mcp-Session-Id");
    return it == reply.headers.end() ? std::string() : it->second;
  }

  // The JSON-RPC answer to `method` with `params` in `session`.
  json::Value call(const std::string& session, std::string_view method, std::string_view params = "{}") {
    // method and params are spliced in unescaped, so params must be complete JSON text. A JSON-RPC
    // error is also expected under status 200, inside the event.
    std::string body = R"({"jsonrpc":"2.0","id":7,"method":")" + std::string(method) + R"(","params":)" +
                       std::string(params) + "}";
    auto reply = send("POST", body, {{"Mcp-Session-Id", session}, {"MCP-Protocol-Version", "2025-06-18"}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return sse_message(reply.body);
  }

  // The result of a tool call as compact JSON, or "error {code} {message}".
  std::string tool(const std::string& session, std::string_view name, std::string_view arguments = "{}") {
    auto answer = call(session, "tools/call",
                       R"({"name":")" + std::string(name) + R"(","arguments":)" + std::string(arguments) + "}");
    if (const auto* error = answer.find("error")) {
      return "error " + compact(*error->find("code")) + " " + error->find("message")->as_string();
    }
    const auto* result = answer.find("result");
    if (!result) return "no result: " + compact(answer);
    EXPECT_EQ(compact(*result->find("isError")), "false");
    const auto* structured = result->find("structuredContent");
    std::string text = structured ? compact(*structured) : "null";
    // The text content must repeat the structured result as an escaped JSON string: {"a":1} has to
    // appear as "{\"a\":1}". Without structured content, both sides are the text null.
    EXPECT_EQ(compact(*result->find("content")), R"([{"type":"text","text":)" + compact(json::Value(text)) + "}]");
    return text;
  }

  // Declared before the server so that it is destroyed after it, and the directory outlives the
  // server that uses it.
  ScratchDir scratch_;
  RunningServer running_;
};

}  // namespace velumi::rpc::testing
