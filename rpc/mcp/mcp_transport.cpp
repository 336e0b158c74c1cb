#include "rpc/mcp/mcp_transport.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <future>
#include <optional>

#include "base/json/writer.h"
#include "base/log/log.h"
#include "base/time/uuid.h"
#include "base/text/excerpt.h"
#include "rpc/mcp/mcp_message.h"
#include "rpc/mcp/mcp_server.h"
#include "rpc/mcp/mcp_sessions.h"
#include "rpc/server/request_origin.h"

namespace velumi::rpc::mcp {
namespace {

constexpr std::string_view kMcpTransportLog = "velumi_rpc::mcp";
constexpr std::string_view session_header = "Mcp-Session-Id";
constexpr std::string_view version_header = "MCP-Protocol-Version";
constexpr std::string_view keep_alive_frame = ": keep-alive\n\n";

void refuse(HttpResponse& res, int status, std::string text) {
  res.status = status;
  res.set_content(std::move(text), "text/plain; charset=utf-8");
}

std::optional<std::string> header(const HttpRequest& req, std::string_view name) {
  auto it = req.headers.find(std::string(name));
  if (it == req.headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<int, std::string>> version_refusal(const HttpRequest& req) {
  auto version = header(req, version_header);
  if (!version) return std::nullopt;
  if (!visible_ascii(*version)) {
    return std::pair{400, std::string("Bad Request: Invalid MCP-Protocol-Version header encoding")};
  }
  if (std::ranges::find(kKnownProtocolVersions, std::string_view(*version)) != std::end(kKnownProtocolVersions)) {
    return std::nullopt;
  }
  return std::pair{400, "Bad Request: Unsupported MCP-Protocol-Version: " + quoted_excerpt(*version)};
}

// Messages are short texts around at most `kMaxQuotedBytes` of outside
// input; this keeps the whole within that bound plus room for the text.
std::string bounded_message(std::string_view message) { return quoted_excerpt(message, 4 * kMaxQuotedBytes); }

std::string answer_frame(const json::Value& id, const RequestOutcome& outcome) {
  std::string body;
  json::Writer w(body);
  w.begin_object().key("jsonrpc").string("2.0").key("id").value(id);
  if (outcome) {
    w.key("result").value(*outcome);
  } else {
    // A message can carry what the client sent (a method name, a path).
    w.key("error").begin_object().key("code").i64(outcome.error().code);
    w.key("message").string(bounded_message(outcome.error().message));
    w.end_object();
  }
  w.end_object();
  return "event: message\ndata: " + body + "\n\n";
}

std::string retry_frame(std::chrono::milliseconds retry) { return "retry: " + std::to_string(retry.count()) + "\n\n"; }

class McpService : public std::enable_shared_from_this<McpService> {
 public:
  McpService(std::shared_ptr<RpcState> state, std::string version, McpSettings settings)
      : state_(std::move(state)),
        version_(std::move(version)),
        settings_(settings),
        sessions_(settings.max_sessions, settings.idle_limit, settings.evictable_after, *settings.clock) {}

  void serve(const HttpRequest& req, HttpResponse& res, const MountedBodyReader& read_body) {
    if (auto refusal = host_refusal(header(req, "Host"))) return refuse(res, refusal->first, refusal->second);
    // Whatever the method: a page of another site reaches no session.
    if (refused_cross_origin(CrossOriginReach::none, req)) {
      return refuse(res, 403, "Forbidden: cross-origin request refused");
    }
    if (req.method == "POST") return post(req, res, read_body);
    if (req.method == "GET" || req.method == "HEAD") return get(req, res);
    if (req.method == "DELETE") return remove(req, res);
    refuse(res, 405, "Method Not Allowed");
    res.set_header("Allow", "GET, POST, DELETE");
  }

 private:
  // The session the request names, or the refusal.
  std::shared_ptr<McpSession> named_session(const HttpRequest& req, HttpResponse& res) {
    auto id = header(req, session_header);
    if (!id) {
      refuse(res, 400, "Bad Request: Session ID is required");
      return nullptr;
    }
    if (auto refusal = version_refusal(req)) {
      refuse(res, refusal->first, refusal->second);
      return nullptr;
    }
    auto session = sessions_.find(*id);
    if (!session) refuse(res, 404, "Not Found: Session not found");
    return session;
  }

  void post(const HttpRequest& req, HttpResponse& res, const MountedBodyReader& read_body) {
    auto accept = header(req, "Accept");
    if (!accepts(accept, "application/json") || !accepts(accept, "text/event-stream")) {
      return refuse(res, 406, "Not Acceptable: Client must accept both application/json and text/event-stream");
    }
    auto type = header(req, "Content-Type");
    if (!type || lower(type->substr(0, type->find(';'))) != "application/json") {
      return refuse(res, 415, "Unsupported Media Type: Content-Type must be application/json");
    }
    if (auto refusal = version_refusal(req)) return refuse(res, refusal->first, refusal->second);
    std::shared_ptr<McpSession> session;
    if (auto id = header(req, session_header)) {
      session = sessions_.find(*id);
      if (!session) return refuse(res, 404, "Not Found: Session not found");
    }
    // A session answering a request is not made room for.
    std::shared_ptr<const void> busy = session ? session->mark_busy() : nullptr;
    auto body = read_body();
    if (!body) return refuse(res, body.error().status, body.error().text);
    auto message = read_message(*body);
    if (!message) return refuse(res, 400, "fail to deserialize request body " + message.error());
    body = std::string();

    if (!session) {
      if (message->kind != Message::Kind::request || message->method != "initialize") {
        return refuse(res, 422, "Unexpected message, expect initialize request");
      }
      return initialize(*message, res);
    }
    session->touch();
    if (message->kind == Message::Kind::notification) {
      if (message->method == "notifications/initialized") log::info(kMcpTransportLog, "client initialized");
      res.status = 202;
      return;
    }
    if (message->kind == Message::Kind::response) {
      res.status = 202;
      return;
    }
    json::Value id = message->id;
    stream_answer(res, session, std::move(id), answer_of(session, std::move(*message)), std::move(busy));
  }

  // The answer to a request of a running session, computed on a thread of
  // its own. A tool call holds one of its session's places while it runs;
  // past them it is refused at once.
  static std::shared_ptr<std::shared_future<RequestOutcome>> answer_of(std::shared_ptr<McpSession> session,
                                                                       Message message) {
    const bool tool_call = message.method == "tools/call";
    std::optional<WaitingPlaces::Place> place = tool_call ? session->tool_calls->try_take() : std::nullopt;
    if (tool_call && !place)
      return ready_answer(std::unexpected(ToolError{kInternalError, session->tool_calls->retry_message()}));
    return std::make_shared<std::shared_future<RequestOutcome>>(
        std::async(std::launch::async, [session, message = std::move(message), place = std::move(place)]() mutable {
          // Given back as the call ends, not when its answer is sent.
          const auto held = std::move(place);
          return session->server.handle_request(message.method, message.params);
        }).share());
  }

  static std::shared_ptr<std::shared_future<RequestOutcome>> ready_answer(RequestOutcome outcome) {
    std::promise<RequestOutcome> ready;
    ready.set_value(std::move(outcome));
    return std::make_shared<std::shared_future<RequestOutcome>>(ready.get_future().share());
  }

  void initialize(const Message& message, HttpResponse& res) {
    auto session = std::make_shared<McpSession>(Uuid::random_v4().to_string(), McpServer(state_, version_),
                                                peer_info(message.params), *settings_.clock,
                                                settings_.max_tool_calls);
    auto outcome = session->server.handle_request(message.method, message.params, true);
    if (!sessions_.add(session)) {
      res.set_header("Connection", "close");
      return refuse(res, 503, "Service Unavailable: too many sessions");
    }
    log::info(kMcpTransportLog, "session started",
              {{"session", session->id}, {"client", session->peer.client_name}, {"client_version", session->peer.client_version}});
    res.set_header(std::string(session_header), session->id);
    stream_answer(res, session, message.id, ready_answer(std::move(outcome)), session->mark_busy());
  }

  // The answer to one request on an SSE stream of its own: the retry
  // interval, keep-alives while the request runs, the answer, the end.
  void stream_answer(HttpResponse& res, std::shared_ptr<McpSession> session, json::Value id,
                     std::shared_ptr<std::shared_future<RequestOutcome>> answer, std::shared_ptr<const void> busy) {
    open_stream(res, std::move(session), std::move(busy),
                [id = std::move(id), answer](SteadyClock::time_point deadline) {
                  if (answer->wait_until(deadline) != std::future_status::ready) return std::optional<std::string>();
                  return std::optional<std::string>(answer_frame(id, answer->get()));
                });
  }

  // The session stream: the server starts no messages, so it carries
  // keep-alives until its session ends or a newer stream of the session
  // replaces it. It holds one of the server's stream places, and its
  // connection closes with it.
  void get(const HttpRequest& req, HttpResponse& res) {
    if (!accepts(header(req, "Accept"), "text/event-stream")) {
      return refuse(res, 406, "Not Acceptable: Client must accept text/event-stream");
    }
    auto session = named_session(req, res);
    if (!session) return;
    // HEAD asks for the stream's head alone: no stream opens, so the
    // session's own stream stands, no place is held and the connection
    // goes on to the next request.
    if (req.method == "HEAD") {
      res.status = 200;
      res.set_header("Cache-Control", "no-cache");
      res.set_chunked_content_provider("text/event-stream", [](std::size_t, DataSink& sink) {
        sink.done();
        return true;
      });
      return;
    }
    StreamSlots::Slot slot = session->stream_slot(*state_->streams());
    if (!slot) {
      res.set_header("Connection", "close");
      return refuse(res, 503, "Service Unavailable: too many event streams");
    }
    const std::uint64_t stream = session->replace_stream();
    session->touch();
    res.set_header("Connection", "close");
    auto busy = std::make_shared<std::pair<StreamSlots::Slot, std::shared_ptr<const void>>>(slot, session->mark_busy());
    // A stream asked to yield its place to a newer one ends like a replaced one.
    open_stream(res, session, std::move(busy), [session, stream, slot](SteadyClock::time_point deadline) {
      const bool over = slot->yielded() || session->stream_over(stream, deadline);
      return over ? std::optional<std::string>("") : std::nullopt;
    });
  }

  // Waits until the deadline for the stream's last frame: none yet, or the
  // frame (possibly empty) after which the stream ends.
  using LastFrame = std::function<std::optional<std::string>(SteadyClock::time_point deadline)>;

  // An SSE reply: the retry interval first, a keep-alive whenever nothing
  // was sent for the keep-alive period, the last frame, the end. Each call
  // of the provider waits at most one poll period, so a stopping server
  // ends the stream promptly. `held` (the session's busy mark, a stream
  // place) lives as long as the stream.
  void open_stream(HttpResponse& res, std::shared_ptr<McpSession> session, std::shared_ptr<const void> held,
                   LastFrame last_frame) {
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    struct Progress {
      bool primed = false;
      SteadyClock::time_point last_write = SteadyClock::now();
    };
    auto progress = std::make_shared<Progress>();
    auto settings = settings_;
    res.set_chunked_content_provider(
        "text/event-stream", [session, held = std::move(held), last_frame = std::move(last_frame), progress,
                              settings](std::size_t, DataSink& sink) {
          if (!progress->primed) {
            progress->primed = true;
            auto frame = retry_frame(settings.retry);
            return sink.write(frame.data(), frame.size());
          }
          auto keep_alive_at = progress->last_write + settings.keep_alive;
          if (auto frame = last_frame(std::min(keep_alive_at, SteadyClock::now() + settings.poll))) {
            session->touch();
            bool written = frame->empty() || sink.write(frame->data(), frame->size());
            sink.done();
            return written;
          }
          // A client that went away gives its stream place back now, not
          // at the next keep-alive.
          if (SteadyClock::now() < keep_alive_at) return sink.is_writable();
          progress->last_write = SteadyClock::now();
          session->touch();
          return sink.write(keep_alive_frame.data(), keep_alive_frame.size());
        });
  }

  void remove(const HttpRequest& req, HttpResponse& res) {
    auto session = named_session(req, res);
    if (!session) return;
    sessions_.remove(session->id);
    res.status = 200;
  }

  std::shared_ptr<RpcState> state_;
  std::string version_;
  McpSettings settings_;
  McpSessionRegistry sessions_;
};

}  // namespace

void mount_mcp_service(HttpServer& server, std::shared_ptr<RpcState> state, std::string version,
                       McpSettings settings) {
  auto service = std::make_shared<McpService>(std::move(state), std::move(version), settings);
  server.mount(
      "/mcp",
      [service](const HttpRequest& req, HttpResponse& res, const MountedBodyReader& read_body) {
        service->serve(req, res, read_body);
      },
      settings.max_body);
}

}  // namespace velumi::rpc::mcp
