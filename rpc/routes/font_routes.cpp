/*
 * Serves the font list, the default face for a text, and the Google Fonts catalog, downloads and
 * cached files. Getting a Google font takes two requests: the POST downloads it and answers
 * without a body, and the file route then reads the cache and never downloads by itself. Both
 * parse the family segment in the same way, so one segment names the same variant in each.
 */
#include "rpc/routes/font_routes.h"

#include "app/app.h"
#include "app/google_fonts/google_fonts_service.h"
#include "app/renderer/font_book.h"
#include "app/renderer/render_page.h"
#include "base/json/writer.h"
#include "rpc/server/api_error.h"
#include "rpc/server/client_hangup.h"
#include "rpc/server/waiting_places.h"
#include "rpc/wire/reply_records.h"
#include "runtime/runtime_manager.h"

namespace velumi::rpc {
namespace {

void reply_json(HttpResponse& res, std::string body) {
  res.status = 200;
  res.set_content(std::move(body), "application/json");
}

}  // namespace

// Each handler holds its own reference to `state` and asks it for the application or runtime on
// every request, not once when the routes are built.
std::vector<Route> fonts_routes(std::shared_ptr<RpcState> state) {
  auto list_fonts = [state](const RouteRequest&, HttpResponse& res) {
    auto faces = state->app().fonts()->list_fonts();
    if (!faces) return ApiError::internal(faces.error()).reply(res);
    std::string body;
    json::Writer w(body);
    wire::serialize_font_faces(w, *faces);
    reply_json(res, std::move(body));
  };
  auto get_google_fonts_catalog = [state](const RouteRequest&, HttpResponse& res) {
    const auto& google = state->app().fonts()->google_fonts();
    std::string body;
    json::Writer w(body);
    // Without the Google Fonts service the catalog is empty rather than an error, unlike the fetch
    // below, which answers 500.
    wire::serialize_google_font_catalog(w, google ? std::span(google->catalog()) : std::span<const core::GoogleFontEntry>());
    reply_json(res, std::move(body));
  };
  auto fetch_google_font = [state](const RouteRequest& in, HttpResponse& res) {
    // `at` throws for an unknown key, so this name must match `{family}` in the route's path.
    const std::string& family = in.params.at("family");
    const std::shared_ptr<runtime::RuntimeManager>& runtime = state->runtime();
    if (!runtime) return ApiError{503, "the runtime is not available"}.reply(res);
    const auto& google = state->app().fonts()->google_fonts();
    if (!google) return ApiError{500, "the Google Fonts service is not available"}.reply(res);
    const app::FontVariantSpec spec = app::parse_font_variant_spec(family);
    // The download waits on the font repository: it stops when the client
    // that asked has gone.
    ClientHangup hangup;
    // `hangup` has to outlive this call, which watches its token.
    auto fetched =
        google->fetch_font(*runtime->downloads().client(), spec.family, spec.weight, spec.style, hangup.token());
    if (!fetched) return ApiError::internal(fetched.error()).reply(res);
    res.status = 204;
  };
  auto get_google_font_file = [state](const RouteRequest& in, HttpResponse& res) {
    const std::string& family = in.params.at("family");  // the {file} segment is not read
    const auto& google = state->app().fonts()->google_fonts();
    const app::FontVariantSpec spec = app::parse_font_variant_spec(family);
    // Three outcomes are kept apart: an error, no value for a font that is not cached (404), and
    // the bytes. A missing service counts as not cached.
    Result<std::optional<std::vector<std::byte>>> bytes =
        google ? google->read_cached_font(spec.family, spec.weight, spec.style)
               : Result<std::optional<std::vector<std::byte>>>(std::nullopt);
    if (!bytes) return ApiError::internal(bytes.error()).reply(res);
    if (!*bytes) return ApiError{404, "font " + family + " not cached"}.reply(res);
    res.status = 200;
    // The length is passed explicitly because font data contains zero bytes, which would otherwise
    // end the string early.
    res.set_content(std::string(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()), "font/ttf");
  };
  // The face a block of `text` is set in when neither its style nor the run
  // names a font: what the render panel shows for such a block.
  auto get_default_face = [state](const RouteRequest& in, HttpResponse& res) {
    const std::string text = in.http.get_param_value("text");
    auto font = app::default_block_font(*state->app().fonts(), text);
    if (!font) return ApiError{404, font.error().to_string()}.reply(res);
    const renderer::FaceRecord& face = font->face();
    std::string family = face.post_script_name;
    // Prefers an English family name, then the first one listed, then the PostScript name. With
    // names in "ja" and then "en", the first replaces the PostScript name and the second replaces
    // the first; with "fr" and then "de", the "fr" name stays because `family` has already
    // changed.
    for (const renderer::FamilyName& name : face.families)
      if (family == face.post_script_name || name.language == "en") family = name.name;
    std::string body;
    json::Writer w(body);
    w.begin_object().key("familyName").string(family).key("postScriptName").string(face.post_script_name).end_object();
    reply_json(res, std::move(body));
  };
  return {Route{"GET", "/fonts", "list_fonts", std::move(list_fonts)},
          Route{"GET", "/fonts/default-face", "get_default_face", std::move(get_default_face)},
          Route{"GET", "/google-fonts", "get_google_fonts_catalog", std::move(get_google_fonts_catalog)},
          Route{"POST", "/google-fonts/{family}/fetch", "fetch_google_font",
                with_waiting_place(WaitingPlaces::create("font downloads", waiting_limits::font_fetches),
                                   std::move(fetch_google_font))},
          Route{"GET", "/google-fonts/{family}/{file}", "get_google_font_file", std::move(get_google_font_file)}};
}

}  // namespace velumi::rpc
