// One evaluation of the diffusion transformer, top to bottom: rotation table,
// time conditioning and the three shared modulations once per call, then the
// double-stream blocks, the single-stream blocks and the final layer.

#include "ml/flux2_klein/transformer.h"

#include <cmath>

#include <ATen/ATen.h>

#include "ml/common/engine_call.h"
#include "ml/common/layers/chunked_attention.h"
#include "ml/common/trace.h"
#include "ml/flux2_klein/flash_attention.h"
#include "ml/support/cancel_check.h"

namespace velumi::ml::flux2_klein {
namespace {

// Runs the forward pass with every tensor step returning a Result, so a failure in any layer ends
// the call early. Flux2Transformer::forward drives it: it projects both token streams, derives one
// conditioning vector from the timestep and hands the same rotation table and modulation triples
// to each block. Blocks normalise and modulate their input, split it into heads, call
// joint_attention and add the gated result to the residual. Text tokens come before image tokens
// in the ids, in the joint attention and in the single stream, and the slices taken afterwards
// depend on that order.
Result<at::Tensor> guarded_silu_linear(const QuantLinear& lin, const at::Tensor& x) {
  auto activated = VELUMI_TRY_VALUE(engine_call([&] { return at::silu(x); }));
  return guarded_linear(lin, activated);
}

// Applies the query and key norms of `norm` to [B, Lx, 3, n, d] heads.
Result<SelfAttention::Qkv> split_heads(const at::Tensor& qkv, std::int64_t num_heads, const QkNorm& norm,
                                       const ComputeDevice& device) {
  // The projection packs q, k and v along the last axis. With h 64 and two heads, 192 channels
  // become 3 × 2 × 32, and the permute gives [3, B, n, Lx, d], so indexing the first axis yields
  // each part.
  auto heads = VELUMI_TRY_VALUE(engine_call([&] {
    return qkv.reshape({qkv.size(0), qkv.size(1), 3, num_heads, -1}).permute({2, 0, 3, 1, 4});
  }));
  auto q = VELUMI_TRY_VALUE(guarded_rms_norm(norm.query_norm, heads[0], device));
  auto k = VELUMI_TRY_VALUE(guarded_rms_norm(norm.key_norm, heads[1], device));
  // The values go on without a norm; only q and k decide the attention scores.
  return SelfAttention::Qkv{std::move(q), std::move(k), heads[2]};
}

// The parameter-free layer norm of a block followed by its modulation.
Result<at::Tensor> modulated(const GuardedLayerNorm& norm, const at::Tensor& x, const ModulationOut& mod,
                             const ComputeDevice& device) {
  // The gate of `mod` is not used here: the caller applies it to the sublayer's output when adding
  // the residual.
  auto normed = VELUMI_TRY_VALUE(guarded_layer_norm(norm, x, device));
  return engine_call([&] { return apply_modulation(normed, mod); });
}

}  // namespace

Result<at::Tensor> sinusoidal_time_embedding(const at::Tensor& timesteps, c10::ScalarType type) {
  return engine_call([&] {
    // The factor is -ln(10000)/128, so the frequencies fall from 1 at index 0 to about 1.07e-4 at
    // index 127. The arange takes its device from the timesteps.
    const at::Tensor f =
        at::exp(at::arange(128, timesteps.options().dtype(at::kFloat)) * -0.07195578415606393);
    // Angles are formed in F32 and only the finished cosines and sines are cast to `type`. A
    // timestep of 0.5 becomes 500, a range where a half-precision angle would already be coarse.
    const at::Tensor s = timesteps.to(at::kFloat) * 1000;
    const at::Tensor args = s.unsqueeze(1) * f.unsqueeze(0);
    return at::cat({at::cos(args), at::sin(args)}, -1).to(type);
  });
}

Result<at::Tensor> RopeEmbedder::forward(const at::Tensor& ids) const {
  if (ids.dim() != 3) return fail("expected position ids [B, L, axes], got {}", shape_text(ids.sizes()));
  // Fewer axes than the table has would pass here, but the result would then cover less than the
  // head dim, which rotate_pairs needs in full.
  if (static_cast<std::size_t>(ids.size(-1)) > axes_dim.size())
    return fail("position ids have {} axes, the rotary table has {}", ids.size(-1), axes_dim.size());
  std::vector<at::Tensor> tables;
  for (std::int64_t axis = 0; axis < ids.size(-1); ++axis) {
    const std::uint64_t width = axes_dim[static_cast<std::size_t>(axis)];
    // Each frequency turns one pair of channels, so an odd width would leave a channel without a
    // partner.
    if (width % 2 != 0) return fail("rope dim {} is odd", width);
    std::vector<float> omega(width / 2);
    for (std::uint64_t k = 0; k < width / 2; ++k) {
      // The power is computed in double and then rounded to float. For theta 2000 and width 8 the
      // four powers are about 1, 6.69, 44.7 and 299, giving omegas of about 1, 0.150, 0.0224 and
      // 0.00334.
      const auto power = static_cast<float>(
          std::pow(static_cast<double>(theta), 2.0 * static_cast<double>(k) / static_cast<double>(width)));
      omega[k] = 1.0f / power;
    }
    auto table = VELUMI_TRY_VALUE(engine_call([&] {
      const at::Tensor w = at::tensor(omega, at::TensorOptions().dtype(at::kFloat)).to(ids.device()).view({1, 1, -1});
      const at::Tensor angle = ids.select(-1, axis).to(at::kFloat).unsqueeze(-1) * w;
      const at::Tensor cos = at::cos(angle);
      const at::Tensor sin = at::sin(angle);
      // The four values fill a 2 × 2 matrix row by row: [cos, -sin] over [sin, cos]. rotate_pairs
      // relies on this layout when it picks columns.
      return at::stack({cos, -sin, sin, cos}, -1).reshape({angle.size(0), angle.size(1), angle.size(2), 2, 2});
    }));
    tables.push_back(std::move(table));
  }
  // Joining on axis 2 lines the position axes up along the head's channel pairs. The added axis 1
  // has size one, so a single table broadcasts over all heads.
  return engine_call([&] { return at::cat(tables, 2).unsqueeze(1); });
}

Result<at::Tensor> rotate_pairs(const at::Tensor& x, const at::Tensor& pe) {
  return engine_call([&] {
    // The table is built in F32; it is cast to the type of x so that the products don't promote
    // lower-precision heads to F32.
    const at::Tensor table = pe.scalar_type() == x.scalar_type() ? pe : pe.to(x.scalar_type());
    const at::Tensor pairs = x.reshape({x.size(0), x.size(1), x.size(2), -1, 2});
    // This is a matrix-vector product written as column 0 times the first channel plus column 1
    // times the second. A pair (a, b) becomes (a·cos - b·sin, a·sin + b·cos).
    const at::Tensor out = table.select(-1, 0) * pairs.select(-1, 0).unsqueeze(-1) +
                           table.select(-1, 1) * pairs.select(-1, 1).unsqueeze(-1);
    return out.reshape(x.sizes());
  });
}

Result<at::Tensor> joint_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                   const at::Tensor& pe) {
  auto q_rot = VELUMI_TRY_VALUE(rotate_pairs(q, pe));
  auto k_rot = VELUMI_TRY_VALUE(rotate_pairs(k, pe));
  // The usual 1/√d scale, about 0.177 for a head dim of 32. Only the CUDA call below takes it as
  // an argument.
  const double scale = 1.0 / std::sqrt(static_cast<double>(q.size(-1)));
  // Both paths give [B, Lq, n, d], merged into [B, Lq, n·d] without a copy.
  at::Tensor out;
  if (q.is_cuda()) {
    // Heads arrive as [B, n, L, d]; the flash path is given contiguous [B, L, n, d] tensors.
    auto swap = [](const at::Tensor& t) { return t.transpose(1, 2).contiguous(); };
    auto flat = VELUMI_TRY_VALUE(engine_call([&] { return std::array{swap(q_rot), swap(k_rot), swap(v)}; }));
    out = VELUMI_TRY_VALUE(run_flash_attention(flat[0], flat[1], flat[2], static_cast<float>(scale), false));
  } else {
    // K is transposed once; the scores exist for one chunk of queries at a
    // time, and each chunk is written straight into its tokens' rows.
    out = VELUMI_TRY_VALUE(engine_call([&] { return chunked_attention_by_token(q_rot, k_rot, v); }));
  }
  return engine_call([&] { return out.reshape({out.size(0), out.size(1), -1}); });
}

// One pass over x: shift + x · (scale + 1).
at::Tensor apply_modulation(const at::Tensor& x, const ModulationOut& mod) {
  // The shift and scale are [B, 1, h], so they broadcast over the tokens. A scale of 0 and a shift
  // of 0 leave x unchanged.
  return at::addcmul(mod.shift, x, mod.scale + 1);
}

at::Tensor swiglu(const at::Tensor& x) {
  const auto halves = x.chunk(2, -1);
  // silu returns a new tensor, so multiplying in place saves an allocation and leaves x untouched.
  return at::silu(halves[0]).mul_(halves[1]);
}

void swiglu_into(at::Tensor out, const at::Tensor& x) {
  const auto halves = x.chunk(2, -1);
  // `out` is passed by value, but a tensor is a handle, so the writes land in the caller's
  // storage. It must already have the shape of half of x and must not overlap x, whose second half
  // is still read after the first write.
  at::silu_out(out, halves[0]).mul_(halves[1]);
}

Result<at::Tensor> TimeEmbedder::forward(const at::Tensor& x) const {
  // The activation sits between the two layers, not after the second. Users of the resulting
  // vector apply their own silu first, through guarded_silu_linear.
  auto y = VELUMI_TRY_VALUE(guarded_linear(in_layer, x));
  return guarded_silu_linear(out_layer, y);
}

Result<std::vector<ModulationOut>> Modulation::forward(const at::Tensor& vec) const {
  auto y = VELUMI_TRY_VALUE(guarded_silu_linear(lin, vec));
  return engine_call([&] {
    // The unsqueeze turns [B, multiplier·h] into [B, 1, multiplier·h], so every chunk broadcasts
    // over tokens.
    const auto chunks = y.unsqueeze(1).chunk(multiplier, -1);
    std::vector<ModulationOut> triples;
    // Consecutive chunks are shift, scale and gate. A multiplier of 6 gives triples from chunks 0
    // to 2 and 3 to 5; a multiplier of 3 gives one.
    for (std::size_t i = 0; i + 2 < chunks.size(); i += 3) triples.push_back({chunks[i], chunks[i + 1], chunks[i + 2]});
    return triples;
  });
}

Result<SelfAttention::Qkv> SelfAttention::project_qkv(const at::Tensor& x, const ComputeDevice& device) const {
  // The width grows from h to 3h here, and split_heads then recovers the head dim as h /
  // num_heads.
  auto y = VELUMI_TRY_VALUE(guarded_linear(qkv, x));
  return split_heads(y, num_heads, norm, device);
}

Result<at::Tensor> Mlp::forward(const at::Tensor& x) const {
  auto y = VELUMI_TRY_VALUE(guarded_linear(w_in, x));
  // w_in yields 2m channels and the gating halves them, which is why w_out takes m.
  auto gated = VELUMI_TRY_VALUE(engine_call([&] { return swiglu(y); }));
  return guarded_linear(w_out, gated);
}

Result<std::pair<at::Tensor, at::Tensor>> DoubleStreamBlock::forward(const at::Tensor& img, const at::Tensor& txt,
                                                                     const std::vector<ModulationOut>& img_mods,
                                                                     const std::vector<ModulationOut>& txt_mods,
                                                                     const at::Tensor& pe,
                                                                     const ComputeDevice& device) const {
  // Each stream needs two triples: the first drives the attention, the second the MLP.
  const ModulationOut& im1 = img_mods.at(0);
  const ModulationOut& im2 = img_mods.at(1);
  const ModulationOut& tm1 = txt_mods.at(0);
  const ModulationOut& tm2 = txt_mods.at(1);
  auto img_in = VELUMI_TRY_VALUE(modulated(img_norm1, img, im1, device));
  auto img_qkv = VELUMI_TRY_VALUE(img_attn.project_qkv(img_in, device));
  auto txt_in = VELUMI_TRY_VALUE(modulated(txt_norm1, txt, tm1, device));
  auto txt_qkv = VELUMI_TRY_VALUE(txt_attn.project_qkv(txt_in, device));
  // Axis 2 is the token axis of [B, n, L, d]. Text goes first to match the rows of `pe`; swapping
  // the order would rotate tokens by the wrong positions.
  auto joined = VELUMI_TRY_VALUE(engine_call([&] {
    return std::array{at::cat({txt_qkv.q, img_qkv.q}, 2), at::cat({txt_qkv.k, img_qkv.k}, 2),
                      at::cat({txt_qkv.v, img_qkv.v}, 2)};
  }));
  auto a = VELUMI_TRY_VALUE(joint_attention(joined[0], joined[1], joined[2], pe));
  // The attention output is [B, Nt + Ni, h], so the text length is the split point: the first nt
  // rows return to the text stream and the rest to the image stream.
  const std::int64_t nt = txt.size(1);
  auto p_i = VELUMI_TRY_VALUE(guarded_linear(img_attn.proj, a.narrow(1, nt, a.size(1) - nt)));
  auto p_t = VELUMI_TRY_VALUE(guarded_linear(txt_attn.proj, a.narrow(1, 0, nt)));

  // The first residual allocates a new tensor because `img` belongs to the caller.
  at::Tensor img_out = VELUMI_TRY_VALUE(engine_call([&] { return at::addcmul(img, im1.gate, p_i); }));
  auto img_ffn_in = VELUMI_TRY_VALUE(modulated(img_norm2, img_out, im2, device));
  auto img_ffn = VELUMI_TRY_VALUE(img_mlp.forward(img_ffn_in));
  // img_out and txt_out are this block's own: their second residual adds in place.
  img_out = VELUMI_TRY_VALUE(engine_call([&] { return img_out.addcmul_(im2.gate, img_ffn); }));

  at::Tensor txt_out = VELUMI_TRY_VALUE(engine_call([&] { return at::addcmul(txt, tm1.gate, p_t); }));
  auto txt_ffn_in = VELUMI_TRY_VALUE(modulated(txt_norm2, txt_out, tm2, device));
  auto txt_ffn = VELUMI_TRY_VALUE(txt_mlp.forward(txt_ffn_in));
  txt_out = VELUMI_TRY_VALUE(engine_call([&] { return txt_out.addcmul_(tm2.gate, txt_ffn); }));
  return std::pair{std::move(img_out), std::move(txt_out)};
}

Result<at::Tensor> SingleStreamBlock::forward(const at::Tensor& x, const ModulationOut& mod, const at::Tensor& pe,
                                              const ComputeDevice& device) const {
  auto block_in = VELUMI_TRY_VALUE(modulated(pre_norm, x, mod, device));
  // One projection feeds both halves of the block. With h 64 and m 128 it is 448 wide: 192
  // channels for q, k and v, then 256 for the gated MLP.
  auto y = VELUMI_TRY_VALUE(guarded_linear(linear1, block_in));
  auto heads = VELUMI_TRY_VALUE(split_heads(y.narrow(-1, 0, 3 * hidden_size), num_heads, norm, device));
  auto a = VELUMI_TRY_VALUE(joint_attention(heads.q, heads.k, heads.v, pe));
  // The attention's output and the gated MLP's are written side by side into
  // the input of linear2, with no intermediate of either half.
  auto joined = VELUMI_TRY_VALUE(engine_call([&] {
    // The buffer starts uninitialised; the two writes below cover its h + m channels completely.
    at::Tensor both = at::empty({a.size(0), a.size(1), hidden_size + mlp_hidden}, a.options());
    both.narrow(-1, 0, hidden_size).copy_(a);
    swiglu_into(both.narrow(-1, hidden_size, mlp_hidden), y.narrow(-1, 3 * hidden_size, 2 * mlp_hidden));
    return both;
  }));
  auto o = VELUMI_TRY_VALUE(guarded_linear(linear2, joined));
  // The attention and the MLP run in parallel on the same input, so a single gate and a single
  // residual serve both.
  return engine_call([&] { return at::addcmul(x, mod.gate, o); });
}

Result<at::Tensor> FinalLayer::forward(const at::Tensor& x, const at::Tensor& vec, const ComputeDevice& device) const {
  auto y = VELUMI_TRY_VALUE(guarded_silu_linear(adaLN_modulation, vec));
  auto normed = VELUMI_TRY_VALUE(guarded_layer_norm(norm_final, x, device));
  auto z = VELUMI_TRY_VALUE(engine_call([&] {
    // The first half is the shift and the second the scale, the same order as in ModulationOut,
    // but there is no gate because this layer adds no residual.
    const auto halves = y.chunk(2, -1);
    return normed * (halves[1].unsqueeze(1) + 1) + halves[0].unsqueeze(1);
  }));
  return guarded_linear(linear, z);
}

Result<at::Tensor> Flux2Transformer::forward(const at::Tensor& img, const at::Tensor& img_ids, const at::Tensor& txt,
                                             const at::Tensor& txt_ids, const at::Tensor& timesteps) const {
  if (img.dim() != 3 || txt.dim() != 3)
    return fail("expected image/text sequences, got {} and {}", shape_text(img.sizes()), shape_text(txt.sizes()));
  // No autograd graph is recorded, so intermediates can be freed as soon as the blocks finish with
  // them.
  const at::NoGradGuard no_grad;
  // The ids are joined text first, so row i of the table belongs to token i of every joined
  // sequence below.
  auto ids = VELUMI_TRY_VALUE(engine_call([&] { return at::cat({txt_ids, img_ids}, 1); }));
  auto pe = VELUMI_TRY_VALUE(rope_.forward(ids));
  trace(pe, "pe");

  auto img_stream = VELUMI_TRY_VALUE(guarded_linear(img_in_, img));
  auto txt_stream = VELUMI_TRY_VALUE(guarded_linear(txt_in_, txt));
  trace(img_stream, "img_in");
  trace(txt_stream, "txt_in");
  auto time = VELUMI_TRY_VALUE(sinusoidal_time_embedding(timesteps, img.scalar_type()));
  trace(time, "time_embedding");
  auto vec = VELUMI_TRY_VALUE(time_in_.forward(time));
  trace(vec, "vec");
  auto img_mods = VELUMI_TRY_VALUE(double_stream_modulation_img_.forward(vec));
  auto txt_mods = VELUMI_TRY_VALUE(double_stream_modulation_txt_.forward(vec));
  auto single_mods = VELUMI_TRY_VALUE(single_stream_modulation_.forward(vec));

  for (std::size_t i = 0; i < double_blocks_.size(); ++i) {
    // Checked before each block, so a cancelled run doesn't start the next one.
    VELUMI_TRY(check_cancelled());
    // Both streams are replaced only after the block has returned, since it reads the old ones
    // throughout.
    std::tie(img_stream, txt_stream) = VELUMI_TRY_VALUE(
        double_blocks_[i].forward(img_stream, txt_stream, img_mods, txt_mods, pe, device_));
    trace(img_stream, "double_img", static_cast<std::int64_t>(i));
    trace(txt_stream, "double_txt", static_cast<std::int64_t>(i));
  }
  // These lengths are taken before the streams merge; they are needed to find the image tokens
  // again after the single blocks.
  const std::int64_t nt = txt_stream.size(1);
  const std::int64_t ni = img_stream.size(1);
  auto x = VELUMI_TRY_VALUE(engine_call([&] { return at::cat({txt_stream, img_stream}, 1); }));
  for (std::size_t j = 0; j < single_blocks_.size(); ++j) {
    VELUMI_TRY(check_cancelled());
    // The single-stream modulation is built with multiplier 3, so index 0 is its only triple.
    x = VELUMI_TRY_VALUE(single_blocks_[j].forward(x, single_mods.at(0), pe, device_));
    trace(x, "single", static_cast<std::int64_t>(j));
  }
  // The text tokens have done their work as context and are dropped here, so the final layer
  // yields one row per image token.
  auto image_tokens = VELUMI_TRY_VALUE(engine_call([&] { return x.narrow(1, nt, ni); }));
  auto out = VELUMI_TRY_VALUE(final_layer_.forward(image_tokens, vec, device_));
  trace(out, "final");
  return out;
}

}  // namespace velumi::ml::flux2_klein
