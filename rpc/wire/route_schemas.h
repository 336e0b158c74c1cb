/*
 * Ties each record type to the component name it has in the OpenAPI document, so that a schema can
 * refer to a record by name instead of spelling it out again. The entries stand at global scope,
 * before the namespace opens, and so write their types fully qualified. Besides the named
 * components, one function gives the reading order as a plain JSON schema value for use outside
 * the API document.
 */
#pragma once
// The API's component descriptions (OpenAPI 3.1) of the records that the
// routes take and answer outside the scene: language-model state, load
// request and catalogue, meta information, pipeline, page and project
// requests and replies, the scene snapshot and the history result.

#include "base/json/schema.h"
#include "base/json/value.h"
#include "rpc/wire/event_schema.h"
#include "rpc/wire/llm_records.h"
#include "rpc/wire/reply_records.h"
#include "rpc/wire/request_records.h"
#include "rpc/wire/route_replies.h"

// The only entry whose type lives in velumi::llm rather than rpc::wire. As in the other entries,
// the component name is the type's own name without its namespace; components share one flat set
// of names, so two types with the same short name could not both be listed this way.
VELUMI_DESCRIBED(velumi::llm::LlmCatalogModel, "LlmCatalogModel");
VELUMI_DESCRIBED(velumi::rpc::wire::LlmState, "LlmState");
VELUMI_DESCRIBED(velumi::rpc::wire::LlmStateStatus, "LlmStateStatus");
VELUMI_DESCRIBED(velumi::rpc::wire::LlmLoadRequest, "LlmLoadRequest");
VELUMI_DESCRIBED(velumi::rpc::wire::LlmGenerationOptions, "LlmGenerationOptions");
VELUMI_DESCRIBED(velumi::rpc::wire::LlmCatalog, "LlmCatalog");
VELUMI_DESCRIBED(velumi::rpc::wire::LlmProviderCatalog, "LlmProviderCatalog");
VELUMI_DESCRIBED(velumi::rpc::wire::LlmProviderCatalogStatus, "LlmProviderCatalogStatus");
VELUMI_DESCRIBED(velumi::rpc::wire::MetaInfo, "MetaInfo");
VELUMI_DESCRIBED(velumi::rpc::wire::Region, "Region");
// The component form of the reading order. The function declared at the end of the header gives
// the same type as a free-standing schema, so a change to its values concerns both.
VELUMI_DESCRIBED(velumi::rpc::wire::ReadingOrder, "ReadingOrder");
VELUMI_DESCRIBED(velumi::rpc::wire::StartPipelineRequest, "StartPipelineRequest");
VELUMI_DESCRIBED(velumi::rpc::wire::StartPipelineResponse, "StartPipelineResponse");
VELUMI_DESCRIBED(velumi::rpc::wire::ExportFormat, "ExportFormat");
VELUMI_DESCRIBED(velumi::rpc::wire::ExportProjectRequest, "ExportProjectRequest");
VELUMI_DESCRIBED(velumi::rpc::wire::OpenProjectRequest, "OpenProjectRequest");
VELUMI_DESCRIBED(velumi::rpc::wire::CreateProjectRequest, "CreateProjectRequest");
VELUMI_DESCRIBED(velumi::rpc::wire::ProviderSecretRequest, "ProviderSecretRequest");
VELUMI_DESCRIBED(velumi::rpc::wire::CreatePagesFromPathsRequest, "CreatePagesFromPathsRequest");
VELUMI_DESCRIBED(velumi::rpc::wire::CreatePagesResponse, "CreatePagesResponse");
VELUMI_DESCRIBED(velumi::rpc::wire::AddImageLayerResponse, "AddImageLayerResponse");
VELUMI_DESCRIBED(velumi::rpc::wire::PutMaskResponse, "PutMaskResponse");
VELUMI_DESCRIBED(velumi::rpc::wire::ListProjectsResponse, "ListProjectsResponse");
VELUMI_DESCRIBED(velumi::rpc::wire::SceneSnapshot, "SceneSnapshot");
VELUMI_DESCRIBED(velumi::rpc::wire::HistoryResult, "HistoryResult");
VELUMI_DESCRIBED(velumi::rpc::wire::CodexImageGenerationResponse, "CodexImageGenerationResponse");
VELUMI_DESCRIBED(velumi::rpc::wire::ListOperationsResponse, "ListOperationsResponse");
VELUMI_DESCRIBED(velumi::rpc::wire::ListDownloadsResponse, "ListDownloadsResponse");
VELUMI_DESCRIBED(velumi::rpc::wire::StartDownloadRequest, "StartDownloadRequest");
VELUMI_DESCRIBED(velumi::rpc::wire::StartDownloadResponse, "StartDownloadResponse");

namespace velumi::rpc::wire {

// {"type":"string","enum":["rtl","ltr","custom"]}: the reading order as the
// agent tools' input schemas give it.
json::Value reading_order_json_schema();

}  // namespace velumi::rpc::wire
