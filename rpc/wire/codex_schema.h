#pragma once
// The API descriptions of the account and image-generation records
// (reply_records.h, request_records.h): "CodexAuthStatus",
// "CodexDeviceLoginStatus", "CodexAuthAttemptStatus", "CodexDeviceLogin" and
// "CodexImageGenerationOptions".

#include "base/json/schema.h"
#include "rpc/wire/reply_records.h"
#include "rpc/wire/request_records.h"

VELUMI_DESCRIBED(velumi::rpc::wire::CodexAuthAttemptStatus, "CodexAuthAttemptStatus");
VELUMI_DESCRIBED(velumi::rpc::wire::CodexDeviceLoginStatus, "CodexDeviceLoginStatus");
VELUMI_DESCRIBED(velumi::rpc::wire::CodexAuthStatus, "CodexAuthStatus");
VELUMI_DESCRIBED(velumi::rpc::wire::CodexDeviceLogin, "CodexDeviceLogin");
VELUMI_DESCRIBED(velumi::rpc::wire::CodexImageGenerationOptions, "CodexImageGenerationOptions");
