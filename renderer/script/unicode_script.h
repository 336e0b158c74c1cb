#pragma once
// The plain Unicode Script property of a character (not Script_Extensions),
// as ICU's script code; Common for a value ICU cannot give. For the
// renderer's own sources: it brings in an ICU header.

#include <unicode/uscript.h>

namespace velumi::renderer {

inline UScriptCode unicode_script(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  return U_SUCCESS(status) ? script : USCRIPT_COMMON;
}

}  // namespace velumi::renderer
