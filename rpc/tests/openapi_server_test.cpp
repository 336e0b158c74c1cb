// The API description against the running server: the whole document is
// assembled from the route groups, every route group is driven over a real
// loopback connection, and Python's jsonschema (Debian's python3-jsonschema)
// checks each JSON reply, each request body the server accepted and each
// event of the stream against the schema its operation declares, and the
// document's own structure (every "$ref" resolves).

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/image/encode.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/tests/sync_test_support.h"
#include "core/protocol/op_writers.h"
#include "core/scene/scene.h"
#include "rpc/api/api_description.h"
#include "rpc/wire/event_writer.h"
#include "rpc/tests/openapi_check_script.h"
#include "rpc/tests/python_script.h"
#include "rpc/tests/routes_project_fixture.h"

namespace velumi::rpc {
namespace {

using namespace std::chrono_literals;

image::DecodedImage white_page(std::uint32_t width, std::uint32_t height) {
  return image::DecodedImage{width, height, image::kRgba8, std::vector<std::uint8_t>(width * height * 4, 255)};
}

std::string png_of(const image::DecodedImage& page) {
  auto png = image::encode_png(page);
  EXPECT_TRUE(png);
  return png ? std::string(png->begin(), png->end()) : std::string();
}

// A text block with every member set, so that the reply of the scene route
// carries each member of the text records.
core::TextData full_text_data() {
  core::TextData data;
  data.confidence = 0.75f;
  data.source_lang = "ja";
  data.source_direction = core::TextDirection::vertical;
  data.rendered_direction = core::TextDirection::horizontal;
  data.line_polygons = std::vector<core::LinePolygon>{{{{1, 2}, {3, 4}, {5, 6}, {7, 8}}}};
  data.rotation_deg = -2.5f;
  data.detected_font_size_px = 18.0f;
  data.detector = "pp-doclayout-v3";
  data.text = "吹き出し";
  data.translation = "speech balloon";
  core::TextStyle style;
  style.font_families = {"Anime Ace", "Noto Sans"};
  style.font_size = 21.0f;
  style.color = {10, 20, 30, 255};
  style.effect = core::TextShaderEffect{};
  style.stroke = core::TextStrokeStyle{true, {255, 255, 255, 255}, 2.0f};
  style.text_align = core::TextAlign::center;
  data.style = style;
  core::FontPrediction prediction;
  prediction.top_fonts = {{3, 0.5f}, {7, 0.25f}};
  prediction.named_fonts = {{3, "Serif JP", "ja", 0.5f, true}, {7, "Sans", std::nullopt, 0.25f, false}};
  prediction.text_color = {1, 2, 3};
  prediction.stroke_color = {4, 5, 6};
  prediction.font_size_px = 18.0f;
  prediction.stroke_width_px = 1.0f;
  prediction.line_height = 1.2f;
  prediction.angle_deg = 0.0f;
  data.font_prediction = prediction;
  data.sprite = core::BlobRef(std::string(64, 'a'));
  data.sprite_transform = core::Transform{1, 2, 3, 4, 0};
  data.lock_layout_box = true;
  return data;
}

class OpenApiAgainstServer : public testing::ProjectRoutesFixture {
 protected:
  // One request and its reply, recorded under the route's registered path.
  // JSON bodies (sent and received) are kept for the Python check; `json_reply`
  // false marks the replies that are not JSON (bytes, empty bodies).
  testing::Reply exchange(const std::string& method, const std::string& route_path, const std::string& path,
                          const std::string& body = {}, const std::string& type = "application/json",
                          int expected_status = 200) {
    auto client = running_.client();
    httplib::Result result = [&] {
      const std::string target = "/api/v1" + path;
      if (method == "GET") return client.Get(target);
      if (method == "DELETE") return client.Delete(target);
      if (method == "PUT") return client.Put(target, body, type);
      if (method == "PATCH") return client.Patch(target, body, type);
      return client.Post(target, body, type);
    }();
    testing::Reply reply = reply_of(result);
    EXPECT_EQ(reply.status, expected_status) << method << " " << path << ": " << reply.body;
    record(method, route_path, reply.status, type == "application/json" ? body : std::string(), reply);
    return reply;
  }

  testing::Reply multipart(const std::string& route_path, const std::string& path,
                           const httplib::MultipartFormDataItems& items) {
    testing::Reply reply = reply_of(running_.client().Post("/api/v1" + path, items));
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
    record("POST", route_path, reply.status, {}, reply);
    return reply;
  }

  void record(const std::string& method, const std::string& route_path, int status, const std::string& request,
              const testing::Reply& reply) {
    std::string line = R"({"method":")" + method + R"(","path":")" + route_path + R"(","status":)" +
                       std::to_string(status);
    if (!request.empty()) line += R"(,"request":)" + request;
    if (reply.content_type.starts_with("application/json") && !reply.body.empty())
      line += R"(,"reply":)" + reply.body;
    line += "}";
    std::lock_guard lock(mutex_);
    exchanges_.push_back(std::move(line));
  }

  // Reads GET /events on a thread of its own up to the first llmUnloaded
  // event; each data frame becomes an exchange of the event route.
  void listen_to_events() {
    events_thread_ = std::thread([this] {
      auto client = running_.client();
      client.set_read_timeout(30, 0);
      std::string pending;
      client.Get("/api/v1/events", [&](const char* data, std::size_t size) {
        pending.append(data, size);
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
          const std::string line = pending.substr(0, end);
          pending.erase(0, end + 1);
          if (line.starts_with("data: ")) {
            std::lock_guard lock(mutex_);
            exchanges_.push_back(R"({"method":"GET","path":"/events","status":200,"reply":)" + line.substr(6) + "}");
            ++events_seen_;
            if (line.find(R"("event":"llmUnloaded")") != std::string::npos) return false;
          }
        }
        return true;
      });
    });
    // The stream opens with a snapshot frame: from then on it is subscribed.
    ASSERT_TRUE(sync::testing::eventually([&] { return events_seen_.load() > 0; }))
        << "the event stream sent no snapshot";
  }

  // Publishes the last event and reads the stream up to it: every event
  // published before has been received.
  void stop_listening() {
    running_.state->bus()->publish(app::events::LlmUnloaded{});
    events_thread_.join();
  }

  std::string wait_job(const std::string& id) {
    for (int i = 0; i < 6000; ++i) {
      auto summary = running_.state->jobs()->get(id);
      if (summary && summary->status != app::JobStatus::running) return std::string(wire::text_of(summary->status));
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "job " << id << " did not finish";
    return {};
  }

  // Writes the document and the exchanges and runs the Python check.
  void check_with_python() {
    const auto dir = std::filesystem::temp_directory_path() / ("velumi-openapi-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<std::string> missing;
    const ApiDescription description = api_description(running_.state, &missing);
    EXPECT_EQ(missing, std::vector<std::string>{}) << "routes without an operation";
    std::ofstream(dir / "document.json", std::ios::binary) << json::to_text(description.to_json());
    {
      std::ofstream out(dir / "exchanges.jsonl", std::ios::binary);
      for (const auto& line : exchanges_) out << line << '\n';
    }
    int status = 0;
    const std::string output = testing::run_python_script(testing::openapi_check_script(), dir, status, "openapi_check.py");
    EXPECT_EQ(status, 0) << output;
    // Every route group was reached.
    for (const char* route : {"GET /meta", "GET /engines", "GET /config", "PATCH /config", "GET /projects",
                              "POST /projects", "PUT /projects/current", "POST /projects/import", "GET /scene.json",
                              "POST /pages", "POST /pages/from-paths", "POST /pages/{id}/image-layers",
                              "PUT /pages/{id}/masks/{role}", "POST /history/apply", "POST /history/undo",
                              "POST /history/redo", "POST /pipelines", "GET /events", "GET /operations",
                              "GET /downloads", "GET /fonts", "GET /google-fonts", "DELETE /operations/{id}",
                              "DELETE /projects/current", "DELETE /projects/{id}", "POST /projects/current/export",
                              "GET /pages/{id}/thumbnail", "GET /blobs/{hash}", "GET /scene.bin",
                              "POST /pages/{page_id}/reorder-text-nodes",
                              "GET /llm/catalog", "GET /llm/current", "DELETE /llm/current",
                              // Every alternative of the event union went through the stream.
                              "event snapshot", "event jobStarted", "event jobProgress", "event jobWarning",
                              "event jobFinished", "event downloadProgress", "event llmLoading", "event llmLoaded",
                              "event llmFailed", "event llmUnloaded"})
      EXPECT_NE(output.find(std::string(" ") + route + "\n"), std::string::npos) << route << " not checked\n"
                                                                                  << output;
    if (!HasFailure()) std::filesystem::remove_all(dir);
  }

  std::mutex mutex_;
  std::vector<std::string> exchanges_;
  std::thread events_thread_;
  std::atomic<std::size_t> events_seen_{0};
};

TEST_F(OpenApiAgainstServer, EveryRouteGroupsRepliesAndEventsMatchTheirSchemas) {
  ScratchDir empty_models;
  testing::DataRootOverride root(empty_models.path());
  ASSERT_NO_FATAL_FAILURE(listen_to_events());

  // Meta, engines, configuration, fonts, downloads, operations.
  exchange("GET", "/meta", "/meta");
  exchange("GET", "/engines", "/engines");
  exchange("GET", "/config", "/config");
  exchange("PATCH", "/config", "/config", R"({"http":{"maxRetries":4},"pipeline":{"translator":"llm"}})");
  exchange("GET", "/fonts", "/fonts");
  exchange("GET", "/google-fonts", "/google-fonts");
  exchange("GET", "/downloads", "/downloads");
  exchange("GET", "/operations", "/operations");

  // Language models: the catalogue, the empty slot and an unload that
  // changes nothing (a load needs a model file: the language-model route
  // tests drive that).
  exchange("GET", "/llm/catalog", "/llm/catalog");
  exchange("GET", "/llm/current", "/llm/current");
  exchange("DELETE", "/llm/current", "/llm/current", {}, "application/json", 204);

  // Projects: an empty list, one created, listed, closed, reopened.
  exchange("GET", "/projects", "/projects");
  const auto created = exchange("POST", "/projects", "/projects", R"({"name":"Schemas"})");
  auto created_json = json::parse(created.body);
  ASSERT_TRUE(created_json && created_json->find("id"));
  const std::string project_id = created_json->find("id")->as_string();
  exchange("GET", "/projects", "/projects");

  // Pages, layers, masks and the scene.
  const auto pages = multipart("/pages", "/pages", {{"file", png_of(white_page(40, 30)), "001.png", "image/png"}});
  auto pages_json = json::parse(pages.body);
  ASSERT_TRUE(pages_json && pages_json->find("pages"));
  const std::string page = pages_json->find("pages")->as_array().at(0).as_string();
  const auto file = scratch_.path() / "002.png";
  std::ofstream(file, std::ios::binary) << png_of(white_page(20, 10));
  exchange("POST", "/pages/from-paths", "/pages/from-paths", R"({"paths":[")" + file.string() + R"("]})");
  multipart("/pages/{id}/image-layers", "/pages/" + page + "/image-layers",
            {{"file", png_of(white_page(8, 8)), "layer.png", "image/png"}});
  exchange("PUT", "/pages/{id}/masks/{role}", "/pages/" + page + "/masks/segment", png_of(white_page(40, 30)),
           "image/png");

  // History: a text block with every member, then undo and redo.
  const core::Op add_text = core::Op::AddNode{
      .page = *core::PageId::parse(page),
      .node = core::Node{core::NodeId::generate(), core::Transform{4, 5, 20, 10, 0}, true, full_text_data()},
      .at = 1};
  exchange("POST", "/history/apply", "/history/apply", core::protocol::op_to_json(add_text));
  exchange("POST", "/history/undo", "/history/undo");
  exchange("POST", "/history/redo", "/history/redo");
  exchange("POST", "/history/redo", "/history/redo");  // nothing to redo: a null epoch
  exchange("POST", "/pages/{page_id}/reorder-text-nodes", "/pages/" + page + "/reorder-text-nodes", R"("rtl")");
  const auto snapshot = exchange("GET", "/scene.json", "/scene.json");
  exchange("GET", "/scene.bin", "/scene.bin");
  exchange("GET", "/pages/{id}/thumbnail", "/pages/" + page + "/thumbnail");
  auto snapshot_json = json::parse(snapshot.body);
  ASSERT_TRUE(snapshot_json);
  const json::Value* first_page = snapshot_json->find("scene")->find("pages")->find(page);
  ASSERT_TRUE(first_page);
  const std::string blob =
      first_page->find("nodes")->as_object().at(0).value.find("kind")->find("image")->find("blob")->as_string();
  exchange("GET", "/blobs/{hash}", "/blobs/" + blob);

  // Pipelines: a run that completes, one whose step fails (no model in the
  // cache) and one that fails outright; their events reach the stream.
  for (const char* body : {R"({"steps":[]})", R"({"steps":["comic-text-detector"],"readingOrder":"ltr"})",
                           R"({"steps":["comic-text-detector","comic-text-detector"]})"}) {
    const auto started = exchange("POST", "/pipelines", "/pipelines", body);
    auto started_json = json::parse(started.body);
    ASSERT_TRUE(started_json && started_json->find("operationId"));
    wait_job(started_json->find("operationId")->as_string());
  }
  exchange("GET", "/operations", "/operations");
  exchange("DELETE", "/operations/{id}", "/operations/no-such-job", {}, "application/json", 204);

  // Export, close, import, reopen.
  const auto archive = exchange("POST", "/projects/current/export", "/projects/current/export", R"({"format":"vlm"})");
  exchange("DELETE", "/projects/current", "/projects/current", {}, "application/json", 204);
  exchange("POST", "/projects/import", "/projects/import", archive.body, "application/zip");
  exchange("PUT", "/projects/current", "/projects/current", R"({"id":")" + project_id + R"("})");
  exchange("GET", "/projects", "/projects");
  auto scratch = json::parse(exchange("POST", "/projects", "/projects", R"({"name":"Scratch"})").body);
  ASSERT_TRUE(scratch && scratch->find("id"));
  exchange("DELETE", "/projects/current", "/projects/current", {}, "application/json", 204);
  exchange("DELETE", "/projects/{id}", "/projects/" + scratch->find("id")->as_string(), {}, "application/json", 204);

  // A download's progress and the language-model events, written by the
  // stream's own writer.
  running_.state->bus()->publish(app::events::Download{app::DownloadProgress{
      "model:a", "weights.safetensors", 3, 9, {app::DownloadStatus::State::failed, "connection reset"}}});
  const app::LlmTarget local{app::LlmTargetKind::local, "qwen", std::nullopt};
  running_.state->bus()->publish(app::events::LlmLoading{local});
  running_.state->bus()->publish(app::events::LlmLoaded{local});
  running_.state->bus()->publish(app::events::LlmFailed{std::nullopt, "no runtime"});

  stop_listening();
  check_with_python();
}

}  // namespace
}  // namespace velumi::rpc
