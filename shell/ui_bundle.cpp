/*
 * Chooses the interface by whether the packed bundle has files, making a new source per call.
 */
#include "shell/ui_bundle.h"

namespace velumi::shell {

std::shared_ptr<const rpc::UiAssetSource> ui_assets() {
  auto bundle = packed_ui_bundle();
  if (bundle.files.empty()) return std::make_shared<rpc::PlaceholderUi>();
  return std::make_shared<rpc::EmbeddedUiAssets>(bundle);
}

}  // namespace velumi::shell
