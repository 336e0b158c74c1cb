/*
 * Describes both identifier types by one UUID schema, the node's borrowed from the page's, adding
 * no components.
 */
#include "core/scene/ids_schema.h"

namespace velumi::json {

Schema Described<core::PageId>::schema() { return Schema::uuid(); }
void Described<core::PageId>::schemas(ComponentList&) {}

Schema Described<core::NodeId>::schema() { return Described<core::PageId>::schema(); }
void Described<core::NodeId>::schemas(ComponentList&) {}

}  // namespace velumi::json
