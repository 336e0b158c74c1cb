#pragma once
// JSON readers of the sparse patches that the update operations carry: the
// project metadata, page and node patches, the node's payload patch (tagged
// "text", "image" or "mask") and the image and mask payload patches. The
// text payload patch is in text_readers.h.
//
// Every member may be left out, in the object form and at the end of the
// sequence form; null reads like absence. A patch member that could clear
// an optional record member (an image's name) is never cleared from JSON:
// null leaves it, as everywhere else.

#include "base/json/read.h"
#include "core/op/record_patch.h"

namespace velumi::json {

template <>
struct Reader<core::ProjectMetaPatch> {
  static core::ProjectMetaPatch read(Source& src);
};
template <>
struct Reader<core::PagePatch> {
  static core::PagePatch read(Source& src);
};
template <>
struct Reader<core::ImageDataPatch> {
  static core::ImageDataPatch read(Source& src);
};
template <>
struct Reader<core::MaskDataPatch> {
  static core::MaskDataPatch read(Source& src);
};
template <>
struct Reader<core::NodeDataPatch> {
  static core::NodeDataPatch read(Source& src);
};
template <>
struct Reader<core::NodePatch> {
  static core::NodePatch read(Source& src);
};

}  // namespace velumi::json
