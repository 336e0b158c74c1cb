#pragma once
// The blob store decodes and encodes through the shared image codecs; the
// names stay available here so store code reads as before.

#include "app/store/binary_writer.h"
#include "app/store/decoded_image.h"
#include "base/image/decode.h"
#include "base/image/encode.h"

namespace velumi::app::store {

using image::decode_image;
using image::encode_png;
using image::encode_webp_lossless;
using image::kDecodeLimitBytes;

}  // namespace velumi::app::store
