// Built when npm is missing: the executable carries no interface and the
// server answers "/" with its placeholder page.
#include "shell/ui_bundle.h"

namespace velumi::shell {

rpc::PackedUiBundle packed_ui_bundle() { return {}; }

}  // namespace velumi::shell
