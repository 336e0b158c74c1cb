#pragma once
// The blob store hands out images in the shape the shared decoders produce;
// the names stay available here so store code reads as before.

#include "base/image/decoded_image.h"

namespace velumi::app::store {

using image::ChannelType;
using image::ColorLayout;
using image::DecodedImage;
using image::kGrey8;
using image::kRgb8;
using image::kRgba8;
using image::PixelFormat;
using image::to_rgba8;

}  // namespace velumi::app::store
