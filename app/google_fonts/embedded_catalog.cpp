#include "app/google_fonts/embedded_catalog.h"

// The build passes the JSON file's path and its SHA-256: ccache hashes this
// source, not what `.incbin` reads, so the digest in the source keeps a
// changed catalogue from being served from a stale object.
#ifndef VELUMI_GOOGLE_FONTS_CATALOG_PATH
#error "VELUMI_GOOGLE_FONTS_CATALOG_PATH must name app/fonts/google_fonts_catalog.json"
#endif

__asm__(".section .rodata.velumi_google_fonts_catalog,\"a\",@progbits\n"
        ".global velumi_google_fonts_catalog_begin\n"
        "velumi_google_fonts_catalog_begin:\n"
        ".incbin \"" VELUMI_GOOGLE_FONTS_CATALOG_PATH "\"\n"
        ".global velumi_google_fonts_catalog_end\n"
        "velumi_google_fonts_catalog_end:\n"
        ".byte 0\n"
        ".previous\n");

extern "C" const char velumi_google_fonts_catalog_begin[];
extern "C" const char velumi_google_fonts_catalog_end[];

namespace velumi::app {

[[maybe_unused]] static constexpr const char* kCatalogDigest = VELUMI_GOOGLE_FONTS_CATALOG_SHA256;

std::string_view embedded_google_fonts_catalog() {
  return {velumi_google_fonts_catalog_begin,
          static_cast<std::size_t>(velumi_google_fonts_catalog_end - velumi_google_fonts_catalog_begin)};
}

}  // namespace velumi::app
