#pragma once
// The services that the API server and the application object share, made
// once at start-up: the job registry (see job_registry.h), the download
// registry and the event bus (capacity 256).

#include <memory>
#include <string>

#include "app/events/app_event.h"
#include "app/events/concurrent_map.h"
#include "app/events/event_bus.h"
#include "app/events/job_registry.h"

namespace velumi::app {

using DownloadRegistry = ConcurrentMap<std::string, DownloadProgress>;

struct AppServices {
  std::shared_ptr<JobRegistry> jobs;
  std::shared_ptr<DownloadRegistry> downloads;
  std::shared_ptr<EventBus> bus;

  static AppServices create();
};

}  // namespace velumi::app
