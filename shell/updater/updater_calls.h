#pragma once
// The page's updater, answered from the shell's `Updater`:
//
//   updaterCheck                     → null, or {version, body, date}
//   updaterStart {kind, version}     → {session}; kind "download", "install" or "downloadAndInstall"
//   updaterEvents {session}          → {events: […], done, error}
//
// The blocking work runs on a thread of its own. Its progress events wait
// in the session until the page asks for them; an `updaterEvents` call is
// answered as soon as there is something to say, so the page learns of
// each event and of the end without polling on a timer. One installation
// runs at a time; `updaterStart` fetches only the version a check offered.

#include <memory>
#include <string>

#include "base/json/value.h"
#include "shell/bridge_reply.h"
#include "shell/updater/updater.h"

namespace velumi::shell {

class UpdaterCalls {
 public:
  explicit UpdaterCalls(std::shared_ptr<Updater> updater);
  ~UpdaterCalls();

  static bool handles(const std::string& op);
  // Answers one of the calls above (now, or once its work is done).
  void answer(const std::string& op, const json::Value& args, std::unique_ptr<BridgeReply> reply);

 private:
  struct Session;

  void start(const json::Value& args, std::unique_ptr<BridgeReply> reply);
  void events(const json::Value& args, std::unique_ptr<BridgeReply> reply);

  std::shared_ptr<Updater> updater_;
  std::shared_ptr<Session> session_;
  std::uint64_t sessions_started_ = 0;
};

}  // namespace velumi::shell
