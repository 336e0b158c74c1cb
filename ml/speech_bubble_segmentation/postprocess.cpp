/*
 * Turns the network's raw output into page-space balloons in three steps. The predictions are
 * filtered into scored boxes, which carry their mask coefficients; the coefficients times the
 * prototypes give one low-resolution probability plane per detection; each plane is then sampled
 * and thresholded inside its box. Detections and planes are matched by index alone, so the same
 * list in the same order must go through the last two steps. Tensor data is read through raw float
 * pointers, which is why shape, type and layout matter at each step.
 */
#include "ml/speech_bubble_segmentation/postprocess.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstring>

#include <ATen/ATen.h>
#include <fmt/ranges.h>

#include "ml/common/list_ops.h"
#include "ml/detection/candidate_box.h"
#include "ml/support/tensor_call.h"

namespace velumi::ml::speech_bubble_segmentation {
namespace {

// A prediction that passed the score threshold; its coefficients are read
// from its anchor's column once suppression has kept it.
struct BubbleCandidate {
  // Corners in page pixels, already mapped back from the letterboxed input.
  float xmin = 0;
  float ymin = 0;
  float xmax = 0;
  float ymax = 0;
  float confidence = 0;
  // Column in the prediction table; keeping it spares copying coefficients for boxes that
  // suppression drops.
  std::int64_t anchor = 0;
};

// Halves round away from zero, so 26.5 gives 27; a small negative padding such as −0.1 ends at 0.
std::int64_t round_clamped(float v, std::int64_t hi) {
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::round(v)), 0, hi);
}

// ⌊v⌋ or ⌈v⌉ of a box coordinate, clamped to 0 … hi.
std::int64_t page_edge(float v, bool up, std::uint32_t hi) {
  // Doubles hold every 32-bit page size exactly, floats only integers up to 2^24. Clamping before
  // the cast keeps far-off coordinates within the integer's range.
  const double edge = up ? std::ceil(static_cast<double>(v)) : std::floor(static_cast<double>(v));
  return static_cast<std::int64_t>(std::clamp(edge, 0.0, static_cast<double>(hi)));
}

}  // namespace

PrototypeCutout prototype_cutout(std::int64_t mh, std::int64_t mw, std::uint32_t width, std::uint32_t height) {
  const float h = static_cast<float>(mh), w = static_cast<float>(mw);
  // A page of 1000 × 1500 on 160 × 160 planes has gain min(160 / 1500, 160 / 1000) ≈ 0.1067,
  // leaving pad_x ≈ 26.67 and pad_y ≈ 0. The cut-out is then rows 0 to 160 and columns 27 to 133.
  // The floor of 1 avoids a division by zero.
  const float gain = std::min(h / static_cast<float>(std::max<std::uint32_t>(height, 1)),
                              w / static_cast<float>(std::max<std::uint32_t>(width, 1)));
  const float pad_x = (w - static_cast<float>(width) * gain) * 0.5f;
  const float pad_y = (h - static_cast<float>(height) * gain) * 0.5f;
  PrototypeCutout cut;
  // The 0.1 offsets split an odd total of padding unevenly: for pad 26.5 the near side takes
  // round(26.4) = 26 and the far side round(26.6) = 27, together the full 53.
  cut.top = round_clamped(pad_y - 0.1f, mh);
  cut.left = round_clamped(pad_x - 0.1f, mw);
  // However thin the page, at least one row remains for bubble_instances to sample.
  cut.bottom = std::min(mh, std::max(cut.top + 1, mh - round_clamped(pad_y + 0.1f, mh)));
  cut.right = std::min(mw, std::max(cut.left + 1, mw - round_clamped(pad_x + 0.1f, mw)));
  return cut;
}

Result<std::vector<BubbleDetection>> decode_detections(const at::Tensor& predictions, const LetterboxGeometry& geometry,
                                                       const SpeechBubbleSegmentationConfig& config, float confidence,
                                                       float nms) {
  const auto classes = static_cast<std::int64_t>(config.num_classes);
  const std::int64_t expected = 4 + classes + static_cast<std::int64_t>(config.num_masks);
  const std::int64_t rows = predictions.size(0), anchors = predictions.size(1);
  if (rows != expected)
    return fail("unexpected prediction shape ({}, {}), expected channel count {}", rows, anchors, expected);
  // The index arithmetic below needs densely packed rows, and `table` must stay alive as long as
  // `v` is read.
  const at::Tensor table = predictions.contiguous();
  const float* v = table.data_ptr<float>();
  // An anchor is a column, so its neighbouring values lie `anchors` floats apart.
  auto at_row = [&](std::int64_t row, std::int64_t anchor) { return v[row * anchors + anchor]; };

  auto per_class = empty_class_buckets<BubbleCandidate>(0, config.num_classes);
  for (std::int64_t a = 0; a < anchors; ++a) {
    std::int64_t best = -1;
    float score = 0;
    for (std::int64_t c = 0; c < classes; ++c) {
      const float s = at_row(4 + c, a);
      // A NaN would win the total order and pass any threshold: non-finite
      // scores never count.
      if (!std::isfinite(s)) continue;
      // While `best` is negative the first finite score is taken whatever its value, so the
      // initial 0 never competes.
      if (best < 0 || std::strong_order(s, score) >= 0) best = c, score = s;
    }
    // A score equal to the threshold passes.
    if (best < 0 || confidence > score) continue;
    const PageBox box = page_box(at_row(0, a), at_row(1, a), at_row(2, a), at_row(3, a), geometry);
    // Written as a negated "greater than" so that NaN corners are rejected too.
    if (!(box.x2 > box.x1 && box.y2 > box.y1)) continue;
    per_class[static_cast<std::size_t>(best)].push_back({box.x1, box.y1, box.x2, box.y2, score, a});
  }
  // Works on the buckets in place; boxes of different classes never suppress each other.
  per_class_nms(per_class, nms);

  std::vector<BubbleDetection> detections;
  for (std::size_t c = 0; c < per_class.size(); ++c)
    for (const BubbleCandidate& kept : per_class[c]) {
      BubbleDetection d;
      // Relies on validate() having matched the number of names to `num_classes`.
      d.class_name = config.class_names[c];
      d.coefficients.reserve(config.num_masks);
      for (std::int64_t m = 4 + classes; m < rows; ++m) d.coefficients.push_back(at_row(m, kept.anchor));
      d.class_id = c;
      d.bbox = {kept.xmin, kept.ymin, kept.xmax, kept.ymax};
      d.score = kept.confidence;
      detections.push_back(std::move(d));
    }
  // Stability keeps equal scores in class order, so the result is reproducible.
  std::stable_sort(detections.begin(), detections.end(), [](const BubbleDetection& a, const BubbleDetection& b) {
    return std::strong_order(a.score, b.score) > 0;
  });
  return detections;
}

Result<BubbleMaskPlanes> decode_bubble_masks(const at::Tensor& prototypes, std::uint32_t width, std::uint32_t height,
                                             const SpeechBubbleSegmentationConfig& config,
                                             const std::vector<BubbleDetection>& detections) {
  BubbleMaskPlanes planes{at::Tensor(), width, height};
  // Comes before the channel check, so a page without balloons succeeds whatever the prototypes'
  // shape.
  if (detections.empty()) {
    planes.probabilities = at::empty({0, 0, 0}, at::kFloat);
    return planes;
  }
  const std::int64_t channels = prototypes.size(0);
  if (channels != static_cast<std::int64_t>(config.num_masks))
    return fail("unexpected proto channel count {}, expected {}", channels, config.num_masks);
  std::vector<std::vector<float>> rows;
  rows.reserve(detections.size());
  for (const BubbleDetection& d : detections) rows.push_back(d.coefficients);
  std::vector<float> flat = flatten_f32_rows(rows);

  return tensor_call("failed to decode the speech bubble masks", [&] {
    const auto n = static_cast<std::int64_t>(detections.size());
    const std::int64_t mh = prototypes.size(1), mw = prototypes.size(2);
    // from_blob trusts the given shape and would read past the end of `flat` if a detection had
    // too few coefficients.
    TORCH_CHECK(static_cast<std::int64_t>(flat.size()) == n * channels, "expected ", channels,
                " mask coefficients per detection, got ", flat.size(), " for ", n);
    // The tensor borrows the memory of `flat`, which is declared outside the lambda and outlives
    // the product.
    at::Tensor coefficients = at::from_blob(flat.data(), {n, channels}, at::kFloat);
    // (n, P) times (P, mh · mw) gives one flattened plane per detection.
    at::Tensor masks = coefficients.matmul(prototypes.reshape({channels, mh * mw})).view({n, mh, mw});
    const PrototypeCutout cut = prototype_cutout(mh, mw, width, height);
    // Cutting first spares the sigmoid on the letterbox padding; bubble_instances insists on a
    // contiguous result.
    planes.probabilities =
        at::sigmoid(masks.narrow(1, cut.top, cut.rows()).narrow(2, cut.left, cut.cols())).contiguous();
    return planes;
  });
}

Result<std::vector<BubbleInstance>> bubble_instances(const BubbleMaskPlanes& planes,
                                                     std::vector<BubbleDetection> detections, float mask_threshold) {
  std::vector<BubbleInstance> instances;
  if (detections.empty()) return instances;
  const at::Tensor& p = planes.probabilities;
  // Guards the pointer reads below: plane i is found by offset alone, and `cols - 1` needs at
  // least one column.
  if (p.dim() != 3 || p.size(0) != static_cast<std::int64_t>(detections.size()) || p.size(1) < 1 || p.size(2) < 1 ||
      p.scalar_type() != at::kFloat || !p.is_contiguous())
    return fail("speech bubble mask planes of shape {} do not fit {} detections",
                fmt::join(p.sizes().vec(), ", "), detections.size());
  const std::uint32_t W = planes.page_width, H = planes.page_height;
  const std::int64_t rows = p.size(1), cols = p.size(2);
  const float* all = p.data_ptr<float>();

  std::vector<std::int64_t> source_cols;
  for (std::size_t i = 0; i < detections.size(); ++i) {
    BubbleDetection& d = detections[i];
    // Rounding outwards keeps partly covered pixels: 10.3 to 20.6 becomes 10 to 21, 11 columns.
    const std::int64_t x0 = page_edge(d.bbox[0], false, W), y0 = page_edge(d.bbox[1], false, H);
    const std::int64_t xe = page_edge(d.bbox[2], true, W), ye = page_edge(d.bbox[3], true, H);
    // Also protects the divisions by W and H below, since a page side of 0 clamps both edges to 0.
    if (xe <= x0 || ye <= y0) continue;
    const std::int64_t bw = xe - x0, bh = ye - y0;
    source_cols.resize(static_cast<std::size_t>(bw));
    // Every row of the box samples the same columns, so they are worked out once. With 106 columns
    // for a 1000-pixel page, page column 500 reads 53000 / 1000 = 53.
    for (std::int64_t x = 0; x < bw; ++x) source_cols[x] = std::min(cols - 1, (x0 + x) * cols / W);

    const float* plane = all + static_cast<std::int64_t>(i) * rows * cols;
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(bw * bh));
    std::uint64_t count = 0, row_count = 0;
    // No source row is −1, so the first row is always computed and the copy never reaches before
    // the buffer.
    std::int64_t previous_source = -1;
    for (std::int64_t y = 0; y < bh; ++y) {
      std::uint8_t* out = mask.data() + y * bw;
      const std::int64_t source = std::min(rows - 1, (y0 + y) * rows / H);
      if (source == previous_source) {
        // Neighbouring page rows read the same prototype row.
        std::memcpy(out, out - bw, static_cast<std::size_t>(bw));
      } else {
        const float* in = plane + source * cols;
        row_count = 0;
        for (std::int64_t x = 0; x < bw; ++x) {
          const bool inside = in[source_cols[x]] >= mask_threshold;
          out[x] = inside ? 255 : 0;
          row_count += inside;
        }
        previous_source = source;
      }
      // `row_count` survives a copied row: three page rows sharing one source row with 40 pixels
      // inside add 120.
      count += row_count;
    }
    // Dropped balloons leave no gap, so from here on instance indices can differ from detection
    // indices.
    if (count == 0) continue;
    BubbleInstance instance;
    instance.class_name = std::move(d.class_name);
    instance.mask = std::move(mask);
    instance.x = static_cast<std::uint32_t>(x0);
    instance.y = static_cast<std::uint32_t>(y0);
    instance.width = static_cast<std::uint32_t>(bw);
    instance.height = static_cast<std::uint32_t>(bh);
    instance.class_id = d.class_id;
    // Keeps the unrounded box; x, y, width and height describe the mask's pixel grid.
    instance.bbox = d.bbox;
    instance.score = d.score;
    // Counts the mask's set pixels, not the area of the box.
    instance.area = static_cast<std::uint32_t>(count);
    instances.push_back(std::move(instance));
  }
  return instances;
}

}  // namespace velumi::ml::speech_bubble_segmentation
