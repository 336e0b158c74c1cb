#pragma once
// The web interface the server hands out: the packed UI build when the
// executable carries one, else the one-page placeholder.

#include <memory>

#include "rpc/server/embedded_ui_assets.h"

namespace velumi::shell {

// Defined by the UI build's generated table, or empty when the executable
// was built without npm.
rpc::PackedUiBundle packed_ui_bundle();

std::shared_ptr<const rpc::UiAssetSource> ui_assets();

}  // namespace velumi::shell
