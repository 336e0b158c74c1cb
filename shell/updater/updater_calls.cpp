/*
 * Turns the page's updater calls into work on detached threads and brings the results back to the
 * main thread as JSON replies. A check answers its own reply when it ends. A start answers at once
 * with a session number, and its thread then posts events and the final outcome into that session,
 * where they queue until an events call collects them. The session needs no lock because its
 * fields change only in closures run by the main loop. Threads hold shared ownership of the
 * updater and the session, so both outlast this object if work is still running.
 */
#include "shell/updater/updater_calls.h"

#include <glib.h>

#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace velumi::shell {
namespace {

// Runs `work` on the main thread, in the window's event loop.
void on_main_thread(std::function<void()> work) {
  // Callable from a worker thread. Idle callbacks of equal priority run in the order they were
  // added, which keeps a session's progress events in sequence and its end after them.
  g_idle_add(
      [](gpointer data) -> gboolean {
        // Takes back the allocation made below, so it is freed after one run; returning
        // G_SOURCE_REMOVE keeps the loop from calling again with the freed pointer.
        std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
        (*work)();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)));
}

json::Value event_value(const UpdateEvent& event) {
  switch (event.kind) {
    case UpdateEvent::Kind::started:
      return json::Value::from_members(
          {{"event", "Started"},
           {"contentLength", event.content_length ? json::Value(*event.content_length) : json::Value(nullptr)}});
    case UpdateEvent::Kind::progress:
      return json::Value::from_members({{"event", "Progress"}, {"chunkLength", event.chunk_length}});
    case UpdateEvent::Kind::finished:
      break;
  }
  return json::Value::from_members({{"event", "Finished"}});
}

json::Value offer_value(const FeedRelease& release) {
  return json::Value::from_members(
      {{"version", release.version},
       {"body", release.notes},
       {"date", release.pub_date ? json::Value(*release.pub_date) : json::Value(nullptr)}});
}

// The result points into `args` and is null when the member is missing or not a string; copy the
// text before handing it to a thread.
const std::string* string_arg(const json::Value& args, std::string_view name) {
  const json::Value* v = args.find(name);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

// One download or installation; touched only on the main thread.
struct UpdaterCalls::Session {
  std::uint64_t id = 0;
  json::Array events;  // not yet delivered
  bool done = false;
  std::optional<std::string> error;
  std::unique_ptr<BridgeReply> waiting;  // an `updaterEvents` call with nothing to say yet

  // Called after each change to the session, and does nothing until there is both a waiting call
  // and news. Three events queued before the page asks go out in one answer, with `done` false
  // while work continues. Once done, a further call is answered at once, with an empty list if
  // nothing is left.
  void deliver_if_waiting() {
    if (!waiting || (events.empty() && !done)) return;
    auto reply = std::move(waiting);
    reply->value(json::Value::from_members(
        {{"events", std::exchange(events, {})},
         {"done", done},
         {"error", error ? json::Value(*error) : json::Value(nullptr)}}));
  }
};

UpdaterCalls::UpdaterCalls(std::shared_ptr<Updater> updater) : updater_(std::move(updater)) {}

// A running download's thread may outlive the page: an unanswered call is let go here, on the main thread.
UpdaterCalls::~UpdaterCalls() {
  // The worker's own reference to the session may be the last one, which would otherwise destroy
  // the waiting reply on that thread.
  if (session_) session_->waiting.reset();
}

bool UpdaterCalls::handles(const std::string& op) {
  return op == "updaterCheck" || op == "updaterStart" || op == "updaterEvents";
}

// An operation that is neither of the two named here is treated as a check, so callers ask
// `handles` first.
void UpdaterCalls::answer(const std::string& op, const json::Value& args, std::unique_ptr<BridgeReply> reply) {
  if (op == "updaterStart") return start(args, std::move(reply));
  if (op == "updaterEvents") return events(args, std::move(reply));
  // The reply moves on to the main thread: WebKit's objects are let go there only.
  std::thread([updater = updater_, reply = std::shared_ptr<BridgeReply>(std::move(reply))]() mutable {
    auto offer = updater->check();
    on_main_thread([offer = std::move(offer), reply = std::move(reply)] {
      if (!offer) return reply->error(offer.error().to_string());
      // Two layers: a failed check was answered above as an error, while a successful one with no
      // release gives null.
      reply->value(*offer ? offer_value(**offer) : json::Value(nullptr));
    });
  }).detach();
}

void UpdaterCalls::start(const json::Value& args, std::unique_ptr<BridgeReply> reply) {
  const std::string* kind = string_arg(args, "kind");
  const std::string* version = string_arg(args, "version");
  const bool fetches = kind && (*kind == "download" || *kind == "downloadAndInstall");
  const bool installs = kind && (*kind == "install" || *kind == "downloadAndInstall");
  if (!fetches && !installs) return reply->error("unknown updater operation");
  if (fetches && version == nullptr) return reply->error("an update version is needed");
  // Only a running session blocks a new one. A finished session is replaced, and its number is
  // then no longer accepted by `events`.
  if (session_ && !session_->done) return reply->error("an update is already being installed");

  session_ = std::make_shared<Session>();
  session_->id = ++sessions_started_;
  std::thread([updater = updater_, session = session_, fetches, installs,
               version = version ? *version : std::string()] {
    auto post = [&session](const UpdateEvent& event) {
      on_main_thread([session, value = event_value(event)]() mutable {
        session->events.push_back(std::move(value));
        session->deliver_if_waiting();
      });
    };
    // Starts as success, so a plain "install" goes straight to installing, while a failed download
    // skips the installation and becomes the session's error.
    Result<void> outcome;
    if (fetches) outcome = updater->download(version, post);
    if (outcome && installs) outcome = updater->install();
    on_main_thread([session, error = outcome ? std::nullopt : std::optional(outcome.error().to_string())] {
      session->done = true;
      session->error = error;
      session->deliver_if_waiting();
    });
  }).detach();
  // The thread may already have posted events, but they run on this same main thread, so the page
  // is given the session number before they are handled.
  reply->value(json::Value::from_members({{"session", session_->id}}));
}

void UpdaterCalls::events(const json::Value& args, std::unique_ptr<BridgeReply> reply) {
  const json::Value* id = args.find("session");
  // The number's form is tested before `u` is read, so negative or fractional ids are refused, as
  // is the id of an earlier session.
  if (!session_ || id == nullptr || !id->is_number() || id->as_number().form != json::Number::Form::u64 ||
      id->as_number().u != session_->id)
    return reply->error("no such update session");
  // A newer question replaces an unanswered older one.
  if (session_->waiting) session_->waiting->value(json::Value::from_members(
      {{"events", json::Array{}}, {"done", false}, {"error", nullptr}}));
  // Stored first and then delivered, so queued events or an end already reached answer the call
  // immediately; otherwise it waits for the next post.
  session_->waiting = std::move(reply);
  session_->deliver_if_waiting();
}

}  // namespace velumi::shell
