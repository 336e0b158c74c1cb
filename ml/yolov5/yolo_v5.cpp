/*
 * Assembles the blocks into the full network and decodes its output into boxes. The input passes
 * through a backbone that shrinks it to stride 32, then through a head that upsamples, joins
 * earlier maps and shrinks again, which yields maps at strides 8, 16 and 32. Detect turns each map
 * into rows of box centre, box size and scores, and the rows of all levels are joined. The loader
 * must use channel counts that match the joins in forward, and it fixes the strides that the
 * decoding scales by.
 */
#include "ml/yolov5/yolo_v5.h"

#include <ATen/ATen.h>

#include "ml/common/layers/channels_last.h"
#include "ml/common/trace.h"
#include "ml/support/tensor_call.h"
#include "ml/support/cancel_check.h"

namespace velumi::ml {
namespace yolo_v5 {

at::Tensor Detect::decode_level(std::size_t level, const at::Tensor& x) const {
  at::Tensor p = m[level].forward(x);
  const std::int64_t batch = p.size(0), ny = p.size(2), nx = p.size(3);
  // Splits the channels into anchors and values and moves the values last: for 2 classes, [B, 21,
  // ny, nx] becomes [B, 3, ny, nx, 7].
  p = p.view({batch, na, no, ny, nx}).permute({0, 1, 3, 4, 2});

  // Grids are rebuilt for every input size, in the anchors' element type.
  const auto options = at::TensorOptions().dtype(anchors.scalar_type()).device(p.device());
  at::Tensor columns = at::arange(nx, options).view({1, 1, 1, nx}).expand({1, 1, ny, nx});
  at::Tensor rows = at::arange(ny, options).view({1, 1, ny, 1}).expand({1, 1, ny, nx});
  // Column before row, because the first two values of a row are x and y.
  at::Tensor grid = at::stack({columns, rows}, -1);
  // Anchors are stored in units of grid cells, so the level's stride turns them into input pixels.
  at::Tensor anchor_grid =
      anchors.to(p.device()).select(0, static_cast<std::int64_t>(level)).view({1, na, 1, 1, 2}).expand({1, na, ny, nx, 2}) *
      stride[level];

  at::Tensor y = at::sigmoid(p);
  // The offset spans −0.5 to 1.5, so a centre may lie up to half a cell outside its own cell. A
  // sigmoid of 0.5 in column 3 at stride 8 gives (1 − 0.5 + 3) × 8 = 28.
  at::Tensor xy = (y.narrow(-1, 0, 2) * 2 - 0.5 + grid) * stride[level];
  // The factor lies between 0 and 4, and a sigmoid of 0.5 leaves the anchor size unchanged.
  at::Tensor wh = (y.narrow(-1, 2, 2) * 2).pow(2) * anchor_grid;
  // Rows are ordered by anchor, then grid row, then column. The remaining no − 4 values stay plain
  // sigmoids.
  return at::cat({xy, wh, y.narrow(-1, 4, no - 4)}, -1).reshape({batch, na * ny * nx, no});
}

}  // namespace yolo_v5

Result<YoloV5Output> YoloV5::forward(const at::Tensor& x) const {
  return tensor_call("failed to run the YOLOv5 network", [&] {
    auto up = [&](const at::Tensor& t) {
      return at::upsample_nearest2d(t, {t.size(2) * upsample_factor, t.size(3) * upsample_factor});
    };
    // Backbone, channels-last on the CPU from the input on.
    at::Tensor x0 = m0.forward(map_channels_last_on_cpu(x));
    at::Tensor x1 = m1.forward(x0);
    at::Tensor x2 = m2.forward(x1);
    at::Tensor x3 = m3.forward(x2);
    // Cancellation is only checked between stages, so a stage that has begun runs to its end.
    throw_if_cancelled();
    at::Tensor x4 = m4.forward(x3);
    at::Tensor x5 = m5.forward(x4);
    throw_if_cancelled();
    at::Tensor x6 = m6.forward(x5);
    at::Tensor x7 = m7.forward(x6);
    throw_if_cancelled();
    at::Tensor x8 = m8.forward(x7);
    at::Tensor x9 = m9.forward(x8);
    trace(x1, "yolo.model", 1);
    trace(x3, "yolo.model", 3);
    trace(x5, "yolo.model", 5);
    trace(x7, "yolo.model", 7);
    trace(x9, "yolo.model", 9);

    // Head: a top-down path to stride 8, then a bottom-up path to stride 32.
    throw_if_cancelled();
    at::Tensor x10 = m10.forward(x9);
    // The upsampled map must match x6 in size. A side of 1024 gives 2 × 32 = 64 on both; a side of
    // 656 gives 2 × 21 = 42 against 41, and the join fails.
    at::Tensor x13 = m13.forward(at::cat({up(x10), x6}, 1));
    at::Tensor x14 = m14.forward(x13);
    at::Tensor x17 = m17.forward(at::cat({up(x14), x4}, 1));
    at::Tensor x18 = m18.forward(x17);
    // x14 is used a second time here, and x10 below, each in the form it had before upsampling.
    at::Tensor x20 = m20.forward(at::cat({x18, x14}, 1));
    at::Tensor x21 = m21.forward(x20);
    at::Tensor x23 = m23.forward(at::cat({x21, x10}, 1));
    trace(x17, "yolo.model", 17);
    trace(x20, "yolo.model", 20);
    trace(x23, "yolo.model", 23);

    // The level index picks both anchors and stride, so each map has to go with its own: x17 has
    // stride 8, x20 stride 16 and x23 stride 32.
    at::Tensor predictions =
        at::cat({detect.decode_level(0, x17), detect.decode_level(1, x20), detect.decode_level(2, x23)}, 1);
    trace(predictions, "yolo.predictions");
    // Besides the predictions, five backbone maps are returned, at strides 4, 8, 16, 32 and 32.
    return YoloV5Output{std::move(predictions), {x1, x3, x5, x7, x9}};
  });
}

Result<YoloV5> load_yolo_v5(const WeightStore& weights, std::int64_t nc, std::int64_t na) {
  using namespace yolo_v5;
  // Inside this function the lambda hides the tensor library's namespace of the same name. The
  // numbers skipped below belong to the upsampling and joining steps, which have no weights.
  auto at = [&](int index) { return weights.at("model").at(std::to_string(index)); };
  YoloV5 net;
  net.m0 = VELUMI_TRY_VALUE(load_conv(at(0), 3, 32, 6, 2, /*stem_padding=*/true));
  net.m1 = VELUMI_TRY_VALUE(load_conv(at(1), 32, 64, 3, 2));
  net.m2 = VELUMI_TRY_VALUE(load_c3(at(2), 64, 64, 1, true));
  net.m3 = VELUMI_TRY_VALUE(load_conv(at(3), 64, 128, 3, 2));
  net.m4 = VELUMI_TRY_VALUE(load_c3(at(4), 128, 128, 2, true));
  net.m5 = VELUMI_TRY_VALUE(load_conv(at(5), 128, 256, 3, 2));
  net.m6 = VELUMI_TRY_VALUE(load_c3(at(6), 256, 256, 3, true));
  net.m7 = VELUMI_TRY_VALUE(load_conv(at(7), 256, 512, 3, 2));
  net.m8 = VELUMI_TRY_VALUE(load_c3(at(8), 512, 512, 1, true));
  net.m9 = VELUMI_TRY_VALUE(load_sppf(at(9)));
  net.m10 = VELUMI_TRY_VALUE(load_conv(at(10), 512, 256, 1, 1));
  // The 512 input channels are the join of 256 from x10 and 256 from x6; the other head blocks
  // take joined maps in the same way.
  net.m13 = VELUMI_TRY_VALUE(load_c3(at(13), 512, 256, 1, false));
  net.m14 = VELUMI_TRY_VALUE(load_conv(at(14), 256, 128, 1, 1));
  net.m17 = VELUMI_TRY_VALUE(load_c3(at(17), 256, 128, 1, false));
  net.m18 = VELUMI_TRY_VALUE(load_conv(at(18), 128, 128, 3, 2));
  net.m20 = VELUMI_TRY_VALUE(load_c3(at(20), 256, 256, 1, false));
  net.m21 = VELUMI_TRY_VALUE(load_conv(at(21), 256, 256, 3, 2));
  net.m23 = VELUMI_TRY_VALUE(load_c3(at(23), 512, 512, 1, false));

  WeightStore head = at(24);
  // Four box values and one further score come before the nc class scores.
  const std::int64_t no = nc + 5;
  const std::int64_t in_channels[3] = {128, 256, 512};
  for (std::size_t i = 0; i < 3; ++i)
    net.detect.m[i] = kernel_channels_last_on_cpu(
        VELUMI_TRY_VALUE(load_conv2d(in_channels[i], na * no, 1, ConvSettings{}, head.at("m").at(std::to_string(i)))));
  // A different anchor count changes the requested shape here as well as the channels of the three
  // convolutions above.
  net.detect.anchors = VELUMI_TRY_VALUE(head.get("anchors", {3, na, 2}));
  net.detect.no = no;
  net.detect.na = na;
  // The strides are set here and not read from the weights, so they must follow any change to the
  // downsampling steps.
  net.detect.stride = {8.0f, 16.0f, 32.0f};
  net.upsample_factor = 2;
  return net;
}

}  // namespace velumi::ml
