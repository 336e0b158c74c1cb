/*
 * Turns "config.json" into an AotInpaintingConfig and decides whether a network can be built from
 * it. Reading and checking are separate steps: the reader insists that the members are there but
 * lets values such as zero through, and validate() refuses those. A freshly read config therefore
 * has to pass validate() before it reaches the model's loader.
 */
#include "ml/aot_inpainting/config.h"

#include "ml/common/config/input_size.h"
#include "ml/common/config/value_lists.h"

using velumi::ml::aot_inpainting::AotInpaintingConfig;

AotInpaintingConfig velumi::json::Reader<AotInpaintingConfig>::read(Source& src) {
  using P = Presence;
  // A name's position here is the number the switch below receives, so inserting a member in the
  // middle shifts the case labels after it; "dilation_rates", sixth in the table, arrives as 5.
  static constexpr MemberSpec members[] = {
      {"model_type", P::required}, {"input_channels", P::required}, {"output_channels", P::required},
      {"base_channels", P::required}, {"num_blocks", P::required}, {"dilation_rates", P::required},
      {"pad_multiple", P::required}, {"default_max_side", P::required}};
  AotInpaintingConfig out;
  read_record(src, {"AotInpaintingConfig", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.model_type = read_string(src); break;
      case 1: out.input_channels = read_usize(src); break;
      case 2: out.output_channels = read_usize(src); break;
      case 3: out.base_channels = read_usize(src); break;
      case 4: out.num_blocks = read_usize(src); break;
      case 5: out.dilation_rates = velumi::ml::read_u64_list(src); break;
      case 6: out.pad_multiple = read_usize(src); break;
      case 7: out.default_max_side = read_u32(src); break;
    }
  });
  return out;
}

velumi::Result<void> AotInpaintingConfig::validate() const {
  if (model_type != "manga-image-translator-aot") return fail("unsupported AOT inpainting model type {}", model_type);
  // The generator takes the three image channels and the one mask channel together, hence 4 in and
  // 3 out.
  if (input_channels != 4) return fail("expected input_channels=4, found {}", input_channels);
  if (output_channels != 3) return fail("expected output_channels=3, found {}", output_channels);
  if (base_channels == 0) return fail("base_channels must be positive");
  if (num_blocks == 0) return fail("num_blocks must be positive");
  if (dilation_rates.empty()) return fail("dilation_rates must not be empty");
  if (pad_multiple == 0) return fail("pad_multiple must be positive");
  if (default_max_side == 0) return fail("default_max_side must be positive");
  // Pages are inpainted at up to this side: bounded by what a forward pass may take.
  if (default_max_side > kMaxModelInputSide)
    return fail("default_max_side must be at most {}", kMaxModelInputSide);
  return {};
}
