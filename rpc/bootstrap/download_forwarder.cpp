/*
 * Copies each runtime download record into the registry and then onto the event bus, from a
 * detached thread that owns its handles and keeps no reference to the state.
 */
#include "rpc/bootstrap/download_forwarder.h"

#include <thread>
#include <variant>

#include "base/log/log.h"
#include "runtime/runtime_manager.h"

namespace velumi::rpc {

void spawn_download_forwarder(const RpcState& state) {
  if (!state.runtime()) return;
  auto progress = state.runtime()->subscribe_downloads();
  std::thread([progress = std::move(progress), downloads = state.downloads(), bus = state.bus()]() mutable {
    for (;;) {
      auto received = progress.recv();
      if (auto* record = std::get_if<runtime::DownloadProgress>(&received)) {
        // Must precede the publish, which moves the record away; listeners also find the registry
        // already updated.
        downloads->insert(record->id, *record);
        bus->publish(app::events::Download{std::move(*record)});
      } else if (auto* lag = std::get_if<sync::Lagged>(&received)) {
        log::warn("velumi_rpc::downloads", "download progress records were lost", {{"missed", lag->missed}});
      } else {
        return;
      }
    }
  }).detach();
}

}  // namespace velumi::rpc
