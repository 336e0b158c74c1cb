/*
 * Each call to create makes new registries and a new bus, which copies of the result share.
 */
#include "app/events/app_services.h"

namespace velumi::app {

AppServices AppServices::create() {
  AppServices services;
  services.jobs = std::make_shared<JobRegistry>();
  services.downloads = std::make_shared<DownloadRegistry>();
  services.bus = EventBus::create(kEventBusCapacity);
  return services;
}

}  // namespace velumi::app
