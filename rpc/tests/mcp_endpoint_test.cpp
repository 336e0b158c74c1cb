// The agent endpoint over real loopback HTTP: the transport's refusals, the
// sessions, the dispatch of every method and the six tools against a
// published application whose data directory is the test's own.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/project/project_folders.h"
#include "rpc/tests/mcp_test_fixture.h"

namespace velumi::rpc {
namespace {

namespace fs = std::filesystem;

using testing::compact;
using testing::kInitialize;
using testing::kPing;
using testing::raw_exchange;
using testing::McpReply;
using testing::sse_message;
using McpEndpoint = testing::McpFixture;

// Rows name just the headers and body that provoke a refusal, and status and text are compared
// exactly. Requests the table cannot express follow it: a different Content-Type, a truncated
// body, and a missing Host header.
TEST_F(McpEndpoint, TransportRefusesMalformedRequestsWithItsTexts) {
  // The GET row that accepts only JSON needs a live session, so that its 406 can come from the
  // Accept header alone; the broken body further down uses the same session.
  std::string session = open_session();
  struct Case {
    std::string name;
    std::string method;
    httplib::Headers headers;
    std::string body;
    int status;
    std::string text;
  };
  const std::string json_sse = "application/json, text/event-stream";
  // Some rows also fix the order of the checks. A ping without a session normally gets 422, yet
  // with a foreign host it gets 403 and with an unsupported revision 400, so both headers are
  // judged before the session. The long revision is 2 + 4,999 = 5,001 characters; the refusal
  // quotes "0x" and 254 zeros, 256 characters in all, then an ellipsis.
  std::vector<Case> cases = {
      {"foreign host", "POST", {{"Host", "evil.example:80"}}, std::string(kInitialize), 403,
       "Forbidden: Host header is not allowed"},
      {"foreign host before session check", "POST", {{"Host", "evil.example"}}, std::string(kPing), 403,
       "Forbidden: Host header is not allowed"},
      {"host that does not parse", "POST", {{"Host", "local host"}}, std::string(kInitialize), 400,
       "Bad Request: Invalid Host header"},
      {"host with a bad port", "POST", {{"Host", "localhost:80x"}}, std::string(kInitialize), 400,
       "Bad Request: Invalid Host header"},
      {"no session, not initialize", "POST", {}, std::string(kPing), 422,
       "Unexpected message, expect initialize request"},
      {"accepts json only", "POST", {{"Accept", "application/json"}}, std::string(kInitialize), 406,
       "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"unsupported revision", "POST", {{"MCP-Protocol-Version", "1999-01-01"}}, std::string(kInitialize), 400,
       "Bad Request: Unsupported MCP-Protocol-Version: 1999-01-01"},
      {"long unsupported revision, quoted in part", "POST", {{"MCP-Protocol-Version", "0x" + std::string(4'999, '0')}},
       std::string(kPing), 400, "Bad Request: Unsupported MCP-Protocol-Version: 0x" + std::string(254, '0') + "\u2026"},
      {"unknown session", "POST", {{"Mcp-Session-Id", "00000000-0000-4000-8000-000000000000"}}, std::string(kPing),
       404, "Not Found: Session not found"},
      {"get without event streams", "GET", {{"Accept", "application/json"}, {"Mcp-Session-Id", session}}, "", 406,
       "Not Acceptable: Client must accept text/event-stream"},
      {"get without session", "GET", {{"Accept", "text/event-stream"}}, "", 400, "Bad Request: Session ID is required"},
      {"get of unknown session", "GET", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", "nope"}}, "", 404,
       "Not Found: Session not found"},
      {"delete without session", "DELETE", {}, "", 400, "Bad Request: Session ID is required"},
      {"delete of unknown session", "DELETE", {{"Mcp-Session-Id", "nope"}}, "", 404, "Not Found: Session not found"},
      {"options", "OPTIONS", {}, "", 405, "Method Not Allowed"},
      {"put", "PUT", {}, "{}", 405, "Method Not Allowed"},
  };
  for (const auto& c : cases) {
    auto reply = send(c.method, c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.text) << c.name;
    // A 405 has to list the methods the endpoint does take. The ASSERT stops the test before the
    // iterator is dereferenced when the header is absent.
    if (c.status == 405) {
      auto allow = reply.headers.find("Allow");
      ASSERT_NE(allow, reply.headers.end()) << c.name;
      EXPECT_EQ(allow->second, "GET, POST, DELETE");
    }
  }

  // Posted through the HTTP client directly because the request needs its own Content-Type. Accept
  // names both types, so the refusal cannot be the 406 from the table.
  auto wrong_type = running_.client().Post("/mcp", {{"Accept", json_sse}}, std::string(kInitialize), "text/plain");
  // The client's result is empty when no response arrived, and reading a status from it would then
  // be invalid.
  ASSERT_TRUE(wrong_type);
  EXPECT_EQ(wrong_type->status, 415);
  EXPECT_EQ(wrong_type->body, "Unsupported Media Type: Content-Type must be application/json");

  // The JSON stops after a colon. Only the start of the text is compared, as what follows depends
  // on the parser's own wording.
  auto broken = send("POST", "{\"jsonrpc\":", {{"Mcp-Session-Id", session}});
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.body.starts_with("fail to deserialize request body ")) << broken.body;

  // Written as raw bytes because the HTTP client library fills in a Host header by itself. The
  // HTTP/1.1 request is answered with a JSON object, whereas the HTTP/1.0 one below gets the
  // endpoint's plain text.
  std::string missing_host = raw_exchange(running_.server->port(),
                                          "DELETE /mcp HTTP/1.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(missing_host.starts_with("HTTP/1.1 400")) << missing_host;
  EXPECT_TRUE(missing_host.ends_with(R"({"status":400,"message":"missing Host header"})")) << missing_host;
  // An HTTP/1.0 client may leave it out; the endpoint still wants one.
  std::string old_client = raw_exchange(running_.server->port(), "DELETE /mcp HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(old_client.starts_with("HTTP/1.1 400")) << old_client;
  EXPECT_TRUE(old_client.ends_with("Bad Request: missing Host header")) << old_client;
}

// Two separate limits with separate answers: size gives 413 from the declared length, nesting
// gives 400 from the parser. Neither may cost the client its session.
TEST_F(McpEndpoint, BodiesAreCappedInSizeAndNesting) {
  std::string session = open_session();
  // Refused on its declared length, before the body is sent.
  std::string too_large = raw_exchange(
      running_.server->port(),
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, text/event-stream\r\n"
      "Content-Type: application/json\r\nMcp-Session-Id: " +
          session + "\r\nContent-Length: " + std::to_string(std::size_t{2} << 20) + "\r\n\r\n");
  // The declared length is 2 << 20 = 2,097,152 bytes and none of them follow, so a server that
  // waited for the body would not answer here.
  EXPECT_TRUE(too_large.starts_with("HTTP/1.1 413")) << too_large;
  // Well-formed JSON of little more than 1,000 bytes, so only its depth can be refused: 500 arrays
  // inside the params object inside the message object make 502 levels.
  std::string deep = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)" + std::string(500, '[') +
                     std::string(500, ']') + "}}";
  auto too_deep = send("POST", deep, {{"Mcp-Session-Id", session}});
  EXPECT_EQ(too_deep.status, 400);
  EXPECT_TRUE(too_deep.body.starts_with("fail to deserialize request body ")) << too_deep.body;
  // The session named in both refused requests still answers, so a bad body ends the request and
  // not the session.
  EXPECT_EQ(compact(*call(session, "ping").find("result")), "{}");
}

// The host name is matched without regard to case, a port is optional, and port 4000 is accepted
// without being taken from the server's real one. IPv6 loopback is given in brackets, as a Host
// header requires.
TEST_F(McpEndpoint, AcceptsLoopbackHostsInAnyForm) {
  // Initialize is the message to send here, since it needs no session and a 200 therefore depends
  // on the Host header alone.
  for (std::string host : {"LOCALHOST:4000", "[::1]:4000", "127.0.0.1", "[::1]"}) {
    auto reply = send("POST", kInitialize, {{"Host", host}});
    EXPECT_EQ(reply.status, 200) << host << ": " << reply.body;
  }
}

TEST_F(McpEndpoint, InitializeAgreesOnlyToAKnownRevisionAndNamesTheServer) {
  struct Case {
    std::string requested;
    std::string answered;
  };
  // Only a revision the transport takes in its header is agreed to: with
  // any other the session's next request would be refused.
  for (const auto& c : std::vector<Case>{{"2024-11-05", "2024-11-05"},
                                         {"2025-03-26", "2025-03-26"},
                                         {"2025-06-18", "2025-06-18"},
                                         {"2025-11-25", "2025-11-25"},
                                         {"2026-01-01", "2025-11-25"},
                                         {"zzz", "2025-11-25"},
                                         {"2024-01-01", "2025-11-25"},
                                         {"1", "2025-11-25"},
                                         {"", "2025-11-25"},
                                         {"0x" + std::string(4'999, '0'), "2025-11-25"}}) {
    // The trace is cut to 16 characters because the last row's revision is 5,001 characters long.
    // An empty revision is fine too: substr accepts a start equal to the size.
    SCOPED_TRACE(c.requested.substr(0, 16));
    // The id is the string "a" where other requests use numbers; the answer compared below must
    // return it as a string.
    std::string body = R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":")" +
                       c.requested + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
    auto reply = send("POST", body);
    ASSERT_EQ(reply.status, 200);
    // The event stream opens with a reconnect delay for the client, ended by a blank line of its
    // own, apart from the event that carries the answer.
    EXPECT_NE(reply.body.find("retry: 3000\n\n"), std::string::npos);
    auto session = reply.headers.find("Mcp-Session-Id");
    ASSERT_NE(session, reply.headers.end());
    // A session id has the textual form of a UUID, 36 characters with its hyphens. Index 14 is the
    // first character of the third group (8 + 1 + 4 + 1), which holds the version, here 4 for a
    // random one.
    EXPECT_EQ(session->second.size(), 36u);
    EXPECT_EQ(session->second[14], '4');
    const json::Value answer = sse_message(reply.body);
    EXPECT_EQ(compact(answer),
              R"({"jsonrpc":"2.0","id":"a","result":{"protocolVersion":")" + c.answered +
                  R"(","capabilities":{"tools":{}},"serverInfo":{"name":"velumi","version":"1.2.3-test"}}})");
    // The session goes on under the revision it was answered, as a client
    // sends it in every later request.
    const json::Value* agreed = answer.find("result") ? answer.find("result")->find("protocolVersion") : nullptr;
    // Checked before as_string is called on it; the lookup above yields null when the answer holds
    // no result.
    ASSERT_TRUE(agreed && agreed->is_string());
    // For the row "zzz" the header carries 2025-11-25, the revision answered. Sending the
    // requested one would be refused with 400, like 1999-01-01 in the transport test.
    auto ping =
        send("POST", kPing, {{"Mcp-Session-Id", session->second}, {"MCP-Protocol-Version", agreed->as_string()}});
    EXPECT_EQ(ping.status, 200) << ping.body;
    EXPECT_EQ(compact(sse_message(ping.body)), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  }
  // A second initialize inside a running session is not negotiated.
  std::string session = open_session();
  // 2024-11-05 would be agreed to in a first initialize, as the table shows, but here the answer
  // is the server's newest listed revision regardless.
  auto again = call(session, "initialize", R"({"protocolVersion":"2024-11-05"})");
  EXPECT_EQ(compact(*again.find("result")->find("protocolVersion")), R"("2025-11-25")");
}

// Each row goes through the same session, so an error answer to one call must leave the session
// usable for the next.
TEST_F(McpEndpoint, AnswersEveryMethodAsTheDispatchTableSays) {
  std::string session = open_session();
  struct Case {
    std::string method;
    std::string params;
    std::string answer;  // compact "result" or "error"
  };
  // Listing methods for features without content answer with empty lists, while an unsupported
  // method answers -32601 with its own name as the message. A tools/call carrying a task depends
  // on the tool: a known one gives -32602, an unknown one -32603. Tool names are matched exactly,
  // so capitals or a trailing space mean "tool not found".
  std::vector<Case> cases = {
      {"ping", "{}", R"({"result":{}})"},
      {"prompts/list", "{}", R"({"result":{"prompts":[]}})"},
      {"resources/list", "{}", R"({"result":{"resources":[]}})"},
      {"resources/templates/list", "{}", R"({"result":{"resourceTemplates":[]}})"},
      {"completion/complete", "{}", R"({"result":{"completion":{"values":[]}}})"},
      {"prompts/get", "{}", R"({"error":{"code":-32601,"message":"prompts/get"}})"},
      {"resources/read", "{}", R"({"error":{"code":-32601,"message":"resources/read"}})"},
      {"logging/setLevel", "{}", R"({"error":{"code":-32601,"message":"logging/setLevel"}})"},
      {"no/such-method", "{}", R"({"error":{"code":-32601,"message":"no/such-method"}})"},
      {"tools/call", R"({"name":"velumi.undo","task":{}})",
       R"({"error":{"code":-32602,"message":"Tool does not support task-based invocation"}})"},
      {"tools/call", R"({"name":"velumi.nothing","task":{}})",
       R"({"error":{"code":-32603,"message":"Task processing not implemented"}})"},
      {"tools/call", R"({"name":"VELUMI.UNDO"})", R"({"error":{"code":-32602,"message":"tool not found"}})"},
      {"tools/call", R"({"name":"velumi.undo "})", R"({"error":{"code":-32602,"message":"tool not found"}})"},
  };
  for (const auto& c : cases) {
    auto answer = call(session, c.method, c.params);
    // Only the result or error member is kept, so the table need not know the id that call() gave
    // the request.
    json::Object kept;
    for (const auto& m : answer.as_object()) {
      if (m.name == "result" || m.name == "error") kept.push_back(m);
    }
    EXPECT_EQ(compact(json::Value::from_members(kept)), c.answer) << c.method << " " << c.params;
  }

  // A message without an id is a notification: it is accepted with 202 and there is no answer to
  // parse.
  auto notification = send("POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           {{"Mcp-Session-Id", session}});
  EXPECT_EQ(notification.status, 202);

  // The cursor is an arbitrary string and is not rejected. The whole list comes back at once, so
  // no nextCursor may invite the client to ask for more.
  auto listed = call(session, "tools/list", R"({"cursor":"abc"})");
  const auto& result = *listed.find("result");
  EXPECT_EQ(result.find("nextCursor"), nullptr);
  std::vector<std::string> names;
  for (const auto& tool : result.find("tools")->as_array()) names.push_back(tool.find("name")->as_string());
  // Vectors compare element by element, so the alphabetical order of the tools is checked along
  // with their names.
  EXPECT_EQ(names, (std::vector<std::string>{"velumi.apply", "velumi.close_project", "velumi.open_project",
                                             "velumi.redo", "velumi.start_pipeline", "velumi.undo"}));
}

// Schemas are compared as compact text, so the order of their members counts as well as their
// content. A change to a tool's input has to be made here too.
TEST_F(McpEndpoint, ToolListCarriesTheInputSchemas) {
  std::string session = open_session();
  auto listed = call(session, "tools/list");
  std::map<std::string, std::string> schemas;
  for (const auto& tool : listed.find("result")->find("tools")->as_array()) {
    schemas[tool.find("name")->as_string()] = compact(*tool.find("inputSchema"));
    // Two of the three members are the name and the schema read above; the count makes a further
    // member in a tool's entry fail the test.
    EXPECT_EQ(tool.as_object().size(), 3u) << compact(tool);
  }
  const std::string empty = R"({"type":"object","properties":{}})";
  // Indexing the map with a missing tool yields an empty string, which shows up as a failed
  // comparison and not as a crash.
  EXPECT_EQ(schemas["velumi.undo"], empty);
  EXPECT_EQ(schemas["velumi.redo"], empty);
  EXPECT_EQ(schemas["velumi.close_project"], empty);
  const std::string dialect = R"("$schema":"https://json-schema.org/draft/2020-12/schema")";
  EXPECT_EQ(schemas["velumi.apply"],
            R"({"type":"object","properties":{"op":{"description":"The `Op` value to apply."}},"required":["op"],)"
            R"("title":"ApplyInput",)" +
                dialect + "}");
  EXPECT_EQ(schemas["velumi.open_project"],
            R"({"type":"object","properties":{"path":{"type":"string"},"createName":{"type":["string","null"],)"
            R"("description":"If set, create the project with this name instead of opening an existing one."}},)"
            R"("required":["path"],"title":"OpenProjectInput",)" +
                dialect + "}");
  // Optional inputs are nullable as well as absent from "required", so a client may leave them out
  // or send null. ReadingOrder is the one input described by reference, which is why only this
  // schema ends with "$defs".
  EXPECT_EQ(schemas["velumi.start_pipeline"],
            R"({"type":"object","properties":{"steps":{"type":"array","items":{"type":"string"}},)"
            R"("pages":{"type":["array","null"],"items":{"type":"string","format":"uuid"}},)"
            R"("textNodeIds":{"type":["array","null"],"items":{"type":"string","format":"uuid"}},)"
            R"("targetLanguage":{"type":["string","null"]},"systemPrompt":{"type":["string","null"]},)"
            R"("defaultFont":{"type":["string","null"]},)"
            R"("readingOrder":{"anyOf":[{"$ref":"#/$defs/ReadingOrder"},{"type":"null"}]}},)"
            R"("required":["steps"],"title":"StartPipelineInput",)" +
                dialect + R"(,"$defs":{"ReadingOrder":{"type":"string","enum":["rtl","ltr","custom"]}}})");
}

// publish_app is not called, so no application exists. Well-formed arguments get as far as that
// and answer -32603; malformed ones answer -32602, which shows they are read first.
TEST_F(McpEndpoint, ToolsReadArgumentsBeforeWaitingForTheApplication) {
  std::string session = open_session();
  EXPECT_EQ(call(session, "ping").find("result") != nullptr, true);
  EXPECT_EQ(tool(session, "velumi.undo"), "error -32603 app is still bootstrapping");
  EXPECT_EQ(tool(session, "velumi.close_project"), "error -32603 app is still bootstrapping");
  EXPECT_EQ(tool(session, "velumi.open_project", R"({"path":"x"})"), "error -32603 app is still bootstrapping");
  auto bad = tool(session, "velumi.apply", "{}");
  EXPECT_TRUE(bad.starts_with("error -32602 failed to deserialize parameters: ")) << bad;
  // A single string where the schema asks for an array of strings is refused, not taken as a list
  // of one.
  bad = tool(session, "velumi.start_pipeline", R"({"steps":"ocr"})");
  EXPECT_TRUE(bad.starts_with("error -32602 failed to deserialize parameters: ")) << bad;
}

TEST_F(McpEndpoint, ToolsEditTheOpenProjectThroughTheSharedHistory) {
  publish_app();
  std::string session = open_session();
  // An argument the tool does not know is ignored: the failure is about the missing project, not
  // about the input.
  EXPECT_EQ(tool(session, "velumi.undo", R"({"ignored":1})"), "error -32603 no project open");
  EXPECT_EQ(tool(session, "velumi.apply", R"({"op":{"updateProjectMeta":{"patch":{"name":"A"}}}})"),
            "error -32603 no project open");
  // The same condition has a different code here: start_pipeline answers -32600 where undo and
  // apply answer -32603.
  EXPECT_EQ(tool(session, "velumi.start_pipeline", R"({"steps":["detect"]})"), "error -32600 no project open");
  // Closing is harmless to repeat: with no project open it succeeds and answers null.
  EXPECT_EQ(tool(session, "velumi.close_project"), "null");
  // Structured content must be an object for clients to take the result.
  EXPECT_EQ(compact(*call(session, "tools/call", R"({"name":"velumi.close_project"})").find("result")),
            R"({"content":[{"type":"text","text":"null"}],"isError":false})");

  fs::path dir = projects_root() / "agent.vlmproj";
  // The relative path is resolved against the projects root, and the answer gives the full
  // normalized path.
  EXPECT_EQ(tool(session, "velumi.open_project", R"({"path":"agent.vlmproj","createName":"Agent"})"),
            R"({"name":"Agent","path":)" + compact(json::Value(dir.lexically_normal().string())) + "}");
  // With nothing to redo the call still succeeds, and a null epoch says that nothing changed.
  EXPECT_EQ(tool(session, "velumi.redo"), R"({"epoch":null})");
  EXPECT_EQ(tool(session, "velumi.apply", R"({"op":{"updateProjectMeta":{"patch":{"name":"B"}}}})"), R"({"epoch":1})");
  auto invalid = tool(session, "velumi.apply", R"({"op":{"noSuchOp":{}}})");
  EXPECT_TRUE(invalid.starts_with("error -32603 ")) << invalid;
  EXPECT_EQ(invalid.find(": "), std::string::npos) << "no chain: " << invalid;
  // The epoch counts changes and does not step back: apply gives 1, undo 2 and redo 3. The undo in
  // between that finds nothing left answers null and uses up no number.
  EXPECT_EQ(tool(session, "velumi.undo"), R"({"epoch":2})");
  // Read from the application itself and not from a tool's answer, which shows that the tools act
  // on the project the rest of the server sees.
  EXPECT_EQ(running_.state->app().current_project()->summary().name, "Agent");
  EXPECT_EQ(tool(session, "velumi.undo"), R"({"epoch":null})");
  EXPECT_EQ(tool(session, "velumi.redo"), R"({"epoch":3})");
  EXPECT_EQ(running_.state->app().current_project()->summary().name, "B");

  auto job = tool(session, "velumi.start_pipeline", R"({"steps":[]})");
  ASSERT_TRUE(job.starts_with(R"({"jobId":")")) << job;
  // The empty frame is 12 characters and the job id 36, so the whole answer is 48. An empty list
  // of steps still yields a job.
  EXPECT_EQ(job.size(), std::string(R"({"jobId":""})").size() + 36);

  // The open project's own directory may be opened again by its full path.
  std::string reopened = tool(session, "velumi.open_project", R"({"path":)" + compact(json::Value(dir.string())) + "}");
  // The name "B" came from the redone edit, not from createName, so reopening keeps the edits made
  // before it.
  EXPECT_TRUE(reopened.starts_with(R"({"name":"B")")) << reopened;
  EXPECT_EQ(tool(session, "velumi.close_project"), "null");
  EXPECT_EQ(running_.state->app().current_project(), nullptr);
}

TEST_F(McpEndpoint, OpenProjectStaysInsideTheProjectsRoot) {
  publish_app();
  std::string session = open_session();
  fs::path outside = scratch_.path() / "outside";
  struct Case {
    std::string arguments;
  };
  // Covers absolute and relative ways out, a path that leaves only after ".." is resolved, and the
  // root itself, written as "." or in full: a project must be a directory below the root, not the
  // root.
  for (const std::string& path : {outside.string(), std::string("../outside"), std::string("/"),
                                  std::string("."), projects_root().string(), std::string("a/../../outside")}) {
    // createName is set so that a path let through by mistake would create a directory, which the
    // check after the loop can then find.
    auto answer = tool(session, "velumi.open_project",
                       R"({"path":)" + compact(json::Value(path)) + R"(,"createName":"Escape"})");
    EXPECT_TRUE(answer.starts_with("error -32602 agents may open or create only project directories directly inside "))
        << path << ": " << answer;
  }
  EXPECT_FALSE(fs::exists(outside));

  fs::create_directories(projects_root() / "full.vlmproj");
  // The stream is a temporary, closed at the end of the statement, so the note is on disk before
  // the tool looks at the directory.
  std::ofstream(projects_root() / "full.vlmproj" / "note.txt") << "x";
  auto full = tool(session, "velumi.open_project", R"({"path":"full.vlmproj","createName":"Full"})");
  // The path itself is allowed here, so the code is -32603 for a failed open and not the -32602 of
  // the location rule. Creating never takes over a directory that has contents.
  EXPECT_EQ(full, "error -32603 project directory not empty: " + (projects_root() / "full.vlmproj").string());
  // Without createName the tool only opens, so a directory that does not exist is an error.
  auto missing = tool(session, "velumi.open_project", R"({"path":"missing.vlmproj"})");
  EXPECT_TRUE(missing.starts_with("error -32603 ")) << missing;
}

TEST_F(McpEndpoint, SessionsEndOnDeleteAndAfterTheIdleLimit) {
  std::string session = open_session();
  auto stream_reply = running_.client();
  std::string first_chunk;
  stream_reply.Get("/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", session}},
                   [&](const char* data, std::size_t size) {
                     first_chunk.append(data, size);
                     // Returning false makes the client drop the connection. The session stream
                     // has no end of its own, so Get would otherwise go on waiting.
                     return false;
                   });
  EXPECT_EQ(first_chunk, "retry: 3000\n\n");

  EXPECT_EQ(send("DELETE", "", {{"Mcp-Session-Id", session}}).status, 200);
  auto after = send("POST", kPing, {{"Mcp-Session-Id", session}});
  EXPECT_EQ(after.status, 404);

  // The running server is let go before start() brings up another with different settings.
  // Sessions have to be opened anew there.
  running_ = {};
  mcp::McpSettings settings;
  // With a limit of zero the session has already run out when the next request names it, so the
  // test needs no waiting.
  settings.idle_limit = std::chrono::milliseconds(0);
  start(settings);
  std::string idle = open_session();
  EXPECT_EQ(send("POST", kPing, {{"Mcp-Session-Id", idle}}).status, 404);
}

TEST_F(McpEndpoint, QuietStreamsCarryKeepAlives) {
  running_ = {};
  mcp::McpSettings settings;
  // An interval of zero makes a keep-alive due at once, which spares the test a real quiet period.
  settings.keep_alive = std::chrono::milliseconds(0);
  start(settings);
  std::string session = open_session();
  std::string got;
  running_.client().Get("/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", session}},
                        [&](const char* data, std::size_t size) {
                          got.append(data, size);
                          // Reads on until both parts can have arrived: 13 bytes of retry and 14
                          // of keep-alive, 27 together. More may come in the same chunk, hence the
                          // comparison of the start only.
                          return got.size() < std::string("retry: 3000\n\n: keep-alive\n\n").size();
                        });
  EXPECT_TRUE(got.starts_with("retry: 3000\n\n: keep-alive\n\n")) << got;
  // The stream kept the session alive and it still answers.
  EXPECT_EQ(compact(*call(session, "ping").find("result")), "{}");
}

// HEAD of the session stream is its head alone: no stream opens (the
// session's own stands, no stream place is held) and the connection goes
// on to the request behind it, as after any reply to HEAD.
TEST_F(McpEndpoint, HeadOfTheSessionStreamKeepsTheConnectionForTheNextRequest) {
  const std::string session = open_session();
  // Only this second request asks for the connection to close. That ends the read below, and a
  // close after the first reply can be told apart from it.
  const std::string next = "GET /api/v1/operations HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  struct Row {
    std::string name;
    std::string fields;
    std::string status_line;
  };
  const std::vector<Row> rows = {
      {"a session", "Accept: text/event-stream\r\nMcp-Session-Id: " + session + "\r\n", "HTTP/1.1 200 OK"},
      {"no session", "Accept: text/event-stream\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::RawConnection connection(running_.server->port());
    // Both requests go out in one write, so the second is already waiting behind the HEAD and is
    // answered only if the connection outlives the first reply.
    ASSERT_TRUE(connection.send("HEAD /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + row.fields + "\r\n" + next));
    const std::string both = connection.read_until_closed();
    // The first blank line ends the HEAD reply; the 4 added below keeps that separator with the
    // head, so the rest starts exactly at the next reply.
    const auto head_end = both.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << both;
    const std::string head = both.substr(0, head_end + 4);
    EXPECT_TRUE(head.starts_with(row.status_line + "\r\n")) << head;
    EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;
    if (row.status_line.ends_with("200 OK")) {
      EXPECT_NE(head.find("\r\nContent-Type: text/event-stream\r\n"), std::string::npos) << head;
      // Chunked coding is announced as for a real stream, but no chunk may follow, not even the
      // closing one.
      EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << head;
    }
    const std::string after = both.substr(head.size());
    // The second status line must come directly after the first head. A single body byte sent for
    // the HEAD would stand in front of it and fail this.
    EXPECT_TRUE(after.starts_with("HTTP/1.1 200 OK\r\n")) << both;
    EXPECT_TRUE(after.ends_with(R"({"operations":[]})")) << both;
    EXPECT_EQ(running_.state->streams()->open(), 0u);
  }
}

}  // namespace
}  // namespace velumi::rpc
