/*
 * Describes the font records as JSON schemas, one pair of functions per type. In each pair,
 * schema() lists the members and points to nested records through ref, while schemas() passes
 * those same types to collect. The two must stay in step: a type newly used through ref also
 * belongs in collect. The catalogue leads to entries and these to variants.
 */
#include "core/font/font_schemas.h"

namespace velumi::json {

using core::FontFaceInfo;
using core::FontSource;
using core::GoogleFontCatalog;
using core::GoogleFontEntry;
using core::GoogleFontVariant;

Schema Described<GoogleFontCatalog>::schema() {
  return Schema::object().member("fonts", Schema::array(ref<GoogleFontEntry>()));
}
void Described<GoogleFontCatalog>::schemas(ComponentList& out) { collect<GoogleFontEntry>(out); }

Schema Described<GoogleFontEntry>::schema() {
  return Schema::object()
      .member("family", Schema::string())
      .member("category", Schema::string())
      .member("subsets", Schema::array(Schema::string()))
      .member("variants", Schema::array(ref<GoogleFontVariant>()));
}
void Described<GoogleFontEntry>::schemas(ComponentList& out) { collect<GoogleFontVariant>(out); }

Schema Described<GoogleFontVariant>::schema() {
  // The weight is a 16-bit field in the record, so the u32 described here covers its whole range.
  return Schema::object()
      .member("style", Schema::string())
      .member("weight", Schema::u32())
      .member("filename", Schema::string());
}
void Described<GoogleFontVariant>::schemas(ComponentList&) {}

// These strings must match what text_of returns for the enum.
Schema Described<FontSource>::schema() { return Schema::string_enum({"system", "google"}); }
void Described<FontSource>::schemas(ComponentList&) {}

Schema Described<FontFaceInfo>::schema() {
  // Member names are camelCase here, unlike the struct's fields; category, a std::optional there,
  // may be left out or null.
  return Schema::object()
      .member("familyName", Schema::string())
      .member("postScriptName", Schema::string())
      .member("source", ref<FontSource>())
      .optional("category", Schema::nullable(Schema::string()))
      .member("cached", Schema::boolean());
}
void Described<FontFaceInfo>::schemas(ComponentList& out) { collect<FontSource>(out); }

}  // namespace velumi::json
