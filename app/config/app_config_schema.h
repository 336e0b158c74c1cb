#pragma once
// The API descriptions of the configuration as "config.toml" and the
// configuration replies write it (snake_case): "AppConfig" with defaults
// taken from a freshly built default configuration, and its sections
// "DataConfig", "HttpConfig", "PipelineConfig", "ProviderConfig".

#include "app/config/app_config.h"
#include "base/json/schema.h"

VELUMI_DESCRIBED(velumi::app::config::DataConfig, "DataConfig");
VELUMI_DESCRIBED(velumi::app::config::HttpConfig, "HttpConfig");
VELUMI_DESCRIBED(velumi::app::config::PipelineConfig, "PipelineConfig");
VELUMI_DESCRIBED(velumi::app::config::ProviderConfig, "ProviderConfig");
VELUMI_DESCRIBED(velumi::app::config::AppConfig, "AppConfig");
