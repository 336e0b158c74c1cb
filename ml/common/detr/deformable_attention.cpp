/*
 * Samples the value maps of all levels around each query's reference and sums the samples by
 * weight. Both entry points first run check_call, which converts the location inputs to F32 and
 * fixes the sizes the samplers rely on. The public default then picks the fused CPU loop when
 * attention_fast_path accepts the call, and otherwise the composed path, which cuts each level out
 * of the sequence and hands it to bilinear_sample. Both paths sum the points of a level first and
 * then add the levels in order, so a change to the arithmetic of one has to be made in the other.
 */
#include "ml/common/detr/deformable_attention.h"

#include <algorithm>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "ml/common/detr/bilinear_corners.h"
#include "ml/common/detr/bilinear_sampling.h"
#include "ml/common/weights/weight_backend.h"
#include "ml/support/tensor_call.h"

namespace velumi::ml {
namespace {

// The sizes of one call, read and checked in the documented order.
struct SamplingCall {
  // Conversions of the arguments; a tensor that is already F32 shares its storage with the
  // caller's, so these are read and not written.
  at::Tensor reference;  // F32
  at::Tensor offsets;    // F32
  at::Tensor weights;    // F32
  std::int64_t batch = 0, sequence = 0, heads = 0, head_dim = 0;
  std::int64_t queries = 0, levels = 0, points = 0, coordinates = 0;
};

// Each rank is tested before the sizes that depend on it are read. The shape of the weights and
// the leading sizes of the references are not compared here: attention_fast_path tests them, and
// the composed path leaves them to broadcasting.
Result<SamplingCall> check_call(const at::Tensor& value, const at::Tensor& reference_points, const at::Tensor& offsets,
                                const at::Tensor& weights, std::span<const SpatialShape> spatial_shapes,
                                std::uint64_t n_points) {
  if (value.dim() != 4)
    return fail("multi-scale deformable attention takes values of rank 4, got rank {}", value.dim());
  SamplingCall call;
  call.batch = value.size(0);
  call.sequence = value.size(1);
  call.heads = value.size(2);
  call.head_dim = value.size(3);
  VELUMI_TRY(engine_result([&]() -> Result<void> {
    call.reference = reference_points.to(at::kFloat);
    call.offsets = offsets.to(at::kFloat);
    call.weights = weights.to(at::kFloat);
    return {};
  }));
  if (call.offsets.dim() != 6)
    return fail("unexpected sampling_offsets shape: {}", shape_text(call.offsets.sizes()));
  call.queries = call.offsets.size(1);
  call.levels = call.offsets.size(3);
  call.points = call.offsets.size(4);
  if (call.reference.dim() != 3 && call.reference.dim() != 4)
    return fail("unexpected reference_points shape: {}", shape_text(call.reference.sizes()));
  call.coordinates = call.reference.size(-1);
  if (call.levels != static_cast<std::int64_t>(spatial_shapes.size()))
    return fail("sampling levels {} do not match spatial shapes {}", call.levels, spatial_shapes.size());
  // The sign is tested first because a negative count would wrap to a huge number in the unsigned
  // cast.
  if (call.points < 0 || static_cast<std::uint64_t>(call.points) != n_points)
    return fail("sampling point mismatch: tensor has {}, config has {}", call.points, n_points);
  // Both samplers walk the sequence by adding up height · width, so an exact total keeps each
  // level's slice inside the S rows and leaves none unread.
  std::int64_t total = 0;
  for (const SpatialShape& shape : spatial_shapes) total += shape.height * shape.width;
  if (total != call.sequence)
    return fail("spatial shapes total {} does not match sequence length {}", total, call.sequence);
  // The total alone cannot catch this: shapes 2 × 3 and 0 × 5 cover a sequence of 6. Later steps
  // divide by each height and width.
  for (std::size_t l = 0; l < spatial_shapes.size(); ++l)
    if (spatial_shapes[l].height < 1 || spatial_shapes[l].width < 1)
      return fail("feature level {} is empty: height {}, width {}", l, spatial_shapes[l].height,
                  spatial_shapes[l].width);
  if (spatial_shapes.empty()) return fail("multi-scale deformable attention requires at least one feature level");
  return call;
}

// The reference of level l, (b, Q, C).
at::Tensor level_reference(const at::Tensor& reference, std::int64_t level) {
  // A reference without a level axis, or with one of size 1, serves all levels alike.
  if (reference.dim() == 3) return reference;
  return reference.select(2, reference.size(2) == 1 ? 0 : level);
}

Result<at::Tensor> sample_levels_composed(const at::Tensor& value, const SamplingCall& call,
                                          std::span<const SpatialShape> spatial_shapes, double offset_scale) {
  const std::int64_t b = call.batch, H = call.heads, hd = call.head_dim, Q = call.queries, P = call.points;
  at::Tensor result;
  std::int64_t start = 0;
  for (std::int64_t l = 0; l < call.levels; ++l) {
    const std::int64_t h = spatial_shapes[static_cast<std::size_t>(l)].height;
    const std::int64_t w = spatial_shapes[static_cast<std::size_t>(l)].width;
    // The slice goes from (b, h·w, H, hd) to (b, H, hd, h·w), and contiguous() makes the following
    // views legal. Heads are then folded into the batch, so one bilinear_sample call reads all
    // heads, each at its own locations.
    at::Tensor maps = value.narrow(1, start, h * w).transpose(1, 2).transpose(2, 3).contiguous();
    maps = maps.view({b, H, hd, h, w}).view({b * H, hd, h, w});
    start += h * w;

    at::Tensor reference = level_reference(call.reference, l);
    // One coordinate of the reference, repeated over heads and points to (b, Q, H, P) so that it
    // lines up with the offsets.
    auto expand = [&](std::int64_t i) { return reference.select(-1, i).unsqueeze(-1).unsqueeze(-1).expand({b, Q, H, P}); };
    at::Tensor rx = expand(0), ry = expand(1);
    at::Tensor level_offsets = call.offsets.select(3, l);
    at::Tensor ox = level_offsets.select(-1, 0), oy = level_offsets.select(-1, 1);
    at::Tensor lx, ly;
    // For a point, an offset of 2 on a level 40 wide moves the location by 0.05 of the width,
    // which is 2 pixels.
    if (call.coordinates == 2) {
      lx = rx + ox * (1.0 / static_cast<double>(w));
      ly = ry + oy * (1.0 / static_cast<double>(h));
    } else {
      // For a box, the offset is relative to its size. With offset_scale 0.5 and 4 points k is
      // 0.125, so an offset of 4 moves the location by half the box's width or height.
      const double k = offset_scale / static_cast<double>(P);
      lx = rx + (ox * expand(2)) * k;
      ly = ry + (oy * expand(3)) * k;
    }
    // Turns a normalised location into pixel coordinates: 0.5 on a side of 8 becomes 3.5, midway
    // between pixels 3 and 4. The permutation puts heads before queries, matching the batch · head
    // order of the maps.
    auto pixels = [&](const at::Tensor& t, std::int64_t size) {
      return (t * static_cast<double>(size) + -0.5).permute({0, 2, 1, 3}).contiguous().view({b * H, Q, P});
    };
    at::Tensor samples = VELUMI_TRY_VALUE(bilinear_sample(maps, pixels(ly, h), pixels(lx, w)));
    samples = samples.view({b, H, hd, Q, P});
    // The weights become (b, H, 1, Q, P), so one weight per point broadcasts over the hd channels.
    // They are cast to the samples' type so that the products stay in it.
    at::Tensor a = call.weights.select(3, l).permute({0, 2, 1, 3}).unsqueeze(2).to(samples.scalar_type());
    at::Tensor level_out = (samples * a).sum(-1);
    // The first level is taken as it is, since result starts undefined. check_call guarantees at
    // least one level, so result is defined after the loop.
    result = result.defined() ? result + level_out : level_out;
  }
  return result.permute({0, 3, 1, 2}).contiguous().view({b, Q, H * hd});
}

// Whether the fused loop can read every tensor as the documented layout; any
// other call (broadcast batches, malformed references) takes the composed
// path, which broadcasts or fails as the tensor engine does.
bool attention_fast_path(const at::Tensor& value, const SamplingCall& call) {
  if (!value.device().is_cpu() || value.scalar_type() != at::kFloat) return false;
  if (!call.reference.device().is_cpu() || !call.offsets.device().is_cpu() || !call.weights.device().is_cpu())
    return false;
  const at::Tensor& r = call.reference;
  // The fused loop reads r[2] and r[3] for anything other than points, so it needs four
  // coordinates or more.
  if (call.coordinates != 2 && call.coordinates < 4) return false;
  if (r.size(0) != call.batch || r.size(1) != call.queries) return false;
  if (r.dim() == 4 && r.size(2) != 1 && r.size(2) < call.levels) return false;
  // The fused loop indexes raw memory with these sizes, so a shape that would merely broadcast in
  // the composed path must not get through.
  const std::vector<std::int64_t> offsets{call.batch, call.queries, call.heads, call.levels, call.points, 2};
  const std::vector<std::int64_t> weights{call.batch, call.queries, call.heads, call.levels, call.points};
  return call.offsets.sizes().vec() == offsets && call.weights.sizes().vec() == weights;
}

// Call this only after attention_fast_path has accepted the call: nothing below checks a bound or
// an element type.
at::Tensor sample_levels_cpu_f32(const at::Tensor& value_in, const SamplingCall& call,
                                 std::span<const SpatialShape> spatial_shapes, double offset_scale) {
  const std::int64_t b = call.batch, S = call.sequence, H = call.heads, hd = call.head_dim;
  const std::int64_t Q = call.queries, L = call.levels, P = call.points, C = call.coordinates;
  // The pointer arithmetic below assumes dense row-major storage, which a transposed or sliced
  // input would not have.
  at::Tensor value = value_in.contiguous();
  at::Tensor reference = call.reference.dim() == 3 ? call.reference.unsqueeze(2) : call.reference;
  reference = reference.contiguous();
  const std::int64_t reference_levels = reference.size(2);
  at::Tensor offsets = call.offsets.contiguous(), weights = call.weights.contiguous();
  // The memory starts uninitialised; each head's slice is zeroed before its levels are added.
  at::Tensor out = at::empty({b, Q, H * hd}, value.options());

  std::vector<std::int64_t> starts;
  std::int64_t start = 0;
  for (const SpatialShape& shape : spatial_shapes) {
    starts.push_back(start);
    start += shape.height * shape.width;
  }
  const float box_scale = static_cast<float>(offset_scale / static_cast<double>(P));
  const float* vp = value.data_ptr<float>();
  const float* rp = reference.data_ptr<float>();
  const float* op = offsets.data_ptr<float>();
  const float* wp = weights.data_ptr<float>();
  float* outp = out.data_ptr<float>();

  // Each bq stands for one query of one batch entry and writes only its own H·hd floats of the
  // output, so chunks can run in parallel without locks. The scratch sum is allocated per chunk
  // for the same reason.
  at::parallel_for(0, b * Q, 16, [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> level_sum(static_cast<std::size_t>(hd));
    float* sum = level_sum.data();
    for (std::int64_t bq = begin; bq < end; ++bq) {
      // With Q = 300, bq = 650 belongs to batch entry 2. Queries need no such split, because
      // offsets, weights and output are laid out by bq directly.
      const std::int64_t i = bq / Q;
      for (std::int64_t k = 0; k < H; ++k) {
        float* acc = outp + (bq * H + k) * hd;
        std::fill(acc, acc + hd, 0.0f);
        for (std::int64_t l = 0; l < L; ++l) {
          const std::int64_t h = spatial_shapes[static_cast<std::size_t>(l)].height;
          const std::int64_t w = spatial_shapes[static_cast<std::size_t>(l)].width;
          const float hf = static_cast<float>(h), wf = static_cast<float>(w);
          const float inv_w = static_cast<float>(1.0 / static_cast<double>(w));
          const float inv_h = static_cast<float>(1.0 / static_cast<double>(h));
          const float* r = rp + (bq * reference_levels + (reference_levels == 1 ? 0 : l)) * C;
          // Pixel p of this level, head k, batch entry i: channel j at
          // base[p·H·hd + j].
          const float* base = vp + ((i * S + starts[static_cast<std::size_t>(l)]) * H + k) * hd;
          // First point of this query, head and level in the weights; offsets hold pairs, hence
          // the doubling below. With H = 8, L = 3 and P = 4, bq = 1, k = 2 and l = 1 give 124, so
          // the offsets start at 248.
          const std::int64_t point0 = ((bq * H + k) * L + l) * P;
          std::fill(sum, sum + hd, 0.0f);
          for (std::int64_t p = 0; p < P; ++p) {
            const float ox = op[(point0 + p) * 2], oy = op[(point0 + p) * 2 + 1];
            const float a = wp[point0 + p];
            const float lx = C == 2 ? r[0] + ox * inv_w : r[0] + (ox * r[2]) * box_scale;
            const float ly = C == 2 ? r[1] + oy * inv_h : r[1] + (oy * r[3]) * box_scale;
            const BilinearCorners c = bilinear_corners(ly * hf + -0.5f, lx * wf + -0.5f, h, w);
            // A pixel holds all heads side by side, so moving by one pixel within a head skips
            // H·hd floats.
            const float* v00 = base + c.index[0] * H * hd;
            const float* v01 = base + c.index[1] * H * hd;
            const float* v10 = base + c.index[2] * H * hd;
            const float* v11 = base + c.index[3] * H * hd;
            // Straight loops over the head's channels, so they vectorise.
            for (std::int64_t j = 0; j < hd; ++j) {
              // Float addition is not associative, so regrouping these terms could change the last
              // bits relative to the composed path. A corner whose valid factor is zero adds
              // nothing for finite values.
              const float s0 = (((v00[j] * c.valid[0]) * c.weight[0] + (v01[j] * c.valid[1]) * c.weight[1]) +
                                (v10[j] * c.valid[2]) * c.weight[2]) +
                               (v11[j] * c.valid[3]) * c.weight[3];
              sum[j] += s0 * a;
            }
          }
          // The level is summed apart and added whole, as the composed path does; adding points
          // straight into acc would round differently.
          for (std::int64_t j = 0; j < hd; ++j) acc[j] += sum[j];
        }
      }
    }
  });
  return out;
}

}  // namespace

Result<at::Tensor> multi_scale_deformable_attention(const at::Tensor& value, const at::Tensor& reference_points,
                                                    const at::Tensor& offsets, const at::Tensor& weights,
                                                    std::span<const SpatialShape> spatial_shapes,
                                                    std::uint64_t n_points, double offset_scale) {
  auto call = VELUMI_TRY_VALUE(check_call(value, reference_points, offsets, weights, spatial_shapes, n_points));
  return engine_result([&]() -> Result<at::Tensor> {
    // Only the choice of path depends on device, element type and layout; the checks above have
    // already run for both.
    if (attention_fast_path(value, call)) return sample_levels_cpu_f32(value, call, spatial_shapes, offset_scale);
    return sample_levels_composed(value, call, spatial_shapes, offset_scale);
  });
}

Result<at::Tensor> multi_scale_deformable_attention_composed(const at::Tensor& value,
                                                             const at::Tensor& reference_points,
                                                             const at::Tensor& offsets, const at::Tensor& weights,
                                                             std::span<const SpatialShape> spatial_shapes,
                                                             std::uint64_t n_points, double offset_scale) {
  auto call = VELUMI_TRY_VALUE(check_call(value, reference_points, offsets, weights, spatial_shapes, n_points));
  return engine_result([&]() -> Result<at::Tensor> {
    return sample_levels_composed(value, call, spatial_shapes, offset_scale);
  });
}

}  // namespace velumi::ml
