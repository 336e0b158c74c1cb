/*
 * Builds the image autoencoder from a weight store and runs it in both directions. VaeLoader walks
 * the channel plans of the config and asks the store for matching keys, so plan, layer count and
 * key names must agree or loading returns a failure. At run time, `encode` goes through the
 * encoder, the quantising convolution, the choice of the mean, the 2×2 packing and the
 * normalisation, and `decode` takes the reverse steps in reverse order. The block types only chain
 * their layers, and the statistics loaded beside them belong to the packed latent.
 */
#include "ml/flux2_klein/vae.h"

#include <ATen/ATen.h>

#include "ml/common/engine_call.h"
#include "ml/common/trace.h"
#include "ml/flux2_klein/latents.h"

namespace velumi::ml::flux2_klein {
namespace {

constexpr double kGroupNormEps = 1e-6;

// Borrows the config by reference, so a loader must not outlive it; `Flux2Vae::load` keeps one
// only for the length of its own call.
struct VaeLoader {
  const Flux2VaeConfig& config;

  Result<GroupNorm> norm(std::int64_t channels, WeightStore weights) const {
    return load_group_norm(channels, config.norm_num_groups, kGroupNormEps, std::move(weights));
  }

  // A padding of 1 makes up for the border a 3-wide kernel loses, so at stride 1 height and width
  // stay the same. The residual sum in `VaeResnetBlock::forward` depends on that.
  Result<Conv2d> conv3(std::int64_t in, std::int64_t out, WeightStore weights) const {
    return load_conv2d(in, out, 3, {.padding = 1}, std::move(weights));
  }

  // The channel change happens in the first convolution, hence `norm1` is sized for `in` and
  // everything after `conv1` for `out`.
  Result<VaeResnetBlock> resnet(std::int64_t in, std::int64_t out, const WeightStore& weights) const {
    VaeResnetBlock block;
    block.norm1 = VELUMI_TRY_VALUE(norm(in, weights.at("norm1")));
    block.conv1 = VELUMI_TRY_VALUE(conv3(in, out, weights.at("conv1")));
    block.norm2 = VELUMI_TRY_VALUE(norm(out, weights.at("norm2")));
    block.conv2 = VELUMI_TRY_VALUE(conv3(out, out, weights.at("conv2")));
    // The input can be added to the result only if the channels match, so a 1×1 convolution adapts
    // it where they differ. Its weights are looked up only in that case; with the default encoder
    // plan that is the first block of 128→256 and of 256→512.
    if (in != out) block.conv_shortcut = VELUMI_TRY_VALUE(load_conv2d(in, out, 1, {}, weights.at("conv_shortcut")));
    return block;
  }

  Result<VaeMidBlock> mid(std::int64_t c, const WeightStore& weights) const {
    VaeMidBlock block;
    block.resnet0 = VELUMI_TRY_VALUE(resnet(c, c, weights.at("resnets").at("0")));
    // The `at` calls step down the key hierarchy one level at a time; list entries are addressed
    // by their index as text, such as "0".
    const WeightStore attention = weights.at("attentions").at("0");
    block.attention.group_norm = VELUMI_TRY_VALUE(norm(c, attention.at("group_norm")));
    block.attention.to_q = VELUMI_TRY_VALUE(load_linear(c, c, attention.at("to_q")));
    block.attention.to_k = VELUMI_TRY_VALUE(load_linear(c, c, attention.at("to_k")));
    block.attention.to_v = VELUMI_TRY_VALUE(load_linear(c, c, attention.at("to_v")));
    block.attention.to_out = VELUMI_TRY_VALUE(load_linear(c, c, attention.at("to_out").at("0")));
    block.resnet1 = VELUMI_TRY_VALUE(resnet(c, c, weights.at("resnets").at("1")));
    return block;
  }

  Result<VaeEncoder> encoder(const WeightStore& weights) const {
    const auto& plan = config.block_out_channels;
    VaeEncoder encoder;
    encoder.conv_in = VELUMI_TRY_VALUE(conv3(config.in_channels, plan.front(), weights.at("conv_in")));
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const WeightStore block_weights = weights.at("down_blocks").at(std::to_string(i));
      VaeDownBlock block;
      const std::int64_t out = plan[i];
      // The first block starts from the width `conv_in` produced, each later one from its
      // predecessor's. With the default plan, block 1 loads 128→256 and then 256→256, because the
      // loop sets `in` to `out` after its first pass.
      std::int64_t in = i == 0 ? plan[0] : plan[i - 1];
      for (std::int64_t j = 0; j < config.layers_per_block; ++j, in = out)
        block.resnets.push_back(VELUMI_TRY_VALUE(resnet(in, out, block_weights.at("resnets").at(std::to_string(j)))));
      // The last block keeps its resolution. Four default blocks therefore halve three times,
      // which gives H/8 before the packing halves once more.
      if (i + 1 < plan.size())
        block.downsampler = VELUMI_TRY_VALUE(load_downsample_conv(out, block_weights.at("downsamplers").at("0")));
      encoder.down_blocks.push_back(std::move(block));
    }
    encoder.mid_block = VELUMI_TRY_VALUE(mid(plan.back(), weights.at("mid_block")));
    encoder.conv_norm_out = VELUMI_TRY_VALUE(norm(plan.back(), weights.at("conv_norm_out")));
    // Twice the latent channels, since the output holds the mean in its first half and a second
    // set of moments after it; `encode` keeps only the first.
    encoder.conv_out = VELUMI_TRY_VALUE(conv3(plan.back(), 2 * config.latent_channels, weights.at("conv_out")));
    return encoder;
  }

  Result<VaeDecoder> decoder(const WeightStore& weights) const {
    // The config lists the highest resolution first, but decoding starts at the lowest: {96, 192,
    // 384, 384} is walked as 384, 384, 192, 96.
    const std::vector<std::int64_t> plan(config.decoder_block_out_channels.rbegin(),
                                         config.decoder_block_out_channels.rend());
    VaeDecoder decoder;
    decoder.conv_in = VELUMI_TRY_VALUE(conv3(config.latent_channels, plan.front(), weights.at("conv_in")));
    decoder.mid_block = VELUMI_TRY_VALUE(mid(plan.front(), weights.at("mid_block")));
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const WeightStore block_weights = weights.at("up_blocks").at(std::to_string(i));
      VaeUpBlock block;
      const std::int64_t out = plan[i];
      std::int64_t in = i == 0 ? plan[0] : plan[i - 1];
      // The `<=` is intended: a decoder block has one residual block more than an encoder block,
      // so the default of 2 layers loads resnets 0, 1 and 2.
      for (std::int64_t j = 0; j <= config.layers_per_block; ++j, in = out)
        block.resnets.push_back(VELUMI_TRY_VALUE(resnet(in, out, block_weights.at("resnets").at(std::to_string(j)))));
      if (i + 1 < plan.size())
        block.upsampler = VaeUpsample{VELUMI_TRY_VALUE(conv3(out, out, block_weights.at("upsamplers").at("0").at("conv")))};
      decoder.up_blocks.push_back(std::move(block));
    }
    decoder.conv_norm_out = VELUMI_TRY_VALUE(norm(plan.back(), weights.at("conv_norm_out")));
    decoder.conv_out = VELUMI_TRY_VALUE(conv3(plan.back(), config.out_channels, weights.at("conv_out")));
    return decoder;
  }
};

}  // namespace

// Normalisation and activation come before each convolution, and the sum at the end is left
// without an activation.
at::Tensor VaeResnetBlock::forward(const at::Tensor& x) const {
  at::Tensor h = conv1.forward(at::silu(norm1.forward(x)));
  h = conv2.forward(at::silu(norm2.forward(h)));
  return (conv_shortcut ? conv_shortcut->forward(x) : x) + h;
}

// Treats every pixel as a token of c channels, so each position can draw on the whole image. The
// input is added at the end, which needs the output back in [b, c, h, w].
at::Tensor VaeAttention::forward(const at::Tensor& x) const {
  const std::int64_t b = x.size(0), c = x.size(1), h = x.size(2), w = x.size(3), n = h * w;
  // Channels must move last before the reshape, otherwise a row would mix values of different
  // pixels. For b = 1, c = 512 and h = w = 64 this gives 4096 rows of 512.
  const at::Tensor normed = group_norm.forward(x).permute({0, 2, 3, 1}).reshape({b * n, c});
  // Restores the batch axis and adds a head axis of size 1, giving [b, 1, n, c]; `squeeze(1)`
  // below removes it again.
  auto heads = [&](const Linear& linear) { return linear.forward(normed).reshape({b, n, c}).unsqueeze(1); };
  const at::Tensor attended = chunked_attention(heads(to_q), heads(to_k), heads(to_v));
  const at::Tensor out = to_out.forward(attended.squeeze(1).reshape({b * n, c}));
  return out.reshape({b, h, w, c}).permute({0, 3, 1, 2}) + x;
}

at::Tensor VaeMidBlock::forward(const at::Tensor& x) const {
  at::Tensor cur = resnet0.forward(x);
  cur = attention.forward(cur);
  trace(cur, "mid_attention");
  return resnet1.forward(cur);
}

at::Tensor VaeUpsample::forward(const at::Tensor& x) const {
  return conv.forward(at::upsample_nearest2d(x, {x.size(2) * 2, x.size(3) * 2}));
}

// A block without a downsampler, the last one as loaded, returns the output of its residual blocks
// directly.
at::Tensor VaeDownBlock::forward(const at::Tensor& x) const {
  at::Tensor cur = x;
  for (const auto& resnet : resnets) cur = resnet.forward(cur);
  return downsampler ? downsampler->forward(cur) : cur;
}

at::Tensor VaeUpBlock::forward(const at::Tensor& x) const {
  at::Tensor cur = x;
  for (const auto& resnet : resnets) cur = resnet.forward(cur);
  return upsampler ? upsampler->forward(cur) : cur;
}

at::Tensor VaeEncoder::forward(const at::Tensor& x) const {
  at::Tensor cur = conv_in.forward(x);
  for (std::size_t i = 0; i < down_blocks.size(); ++i) {
    cur = down_blocks[i].forward(cur);
    trace(cur, "encoder.down", static_cast<std::int64_t>(i));
  }
  cur = mid_block.forward(cur);
  trace(cur, "encoder.mid");
  return conv_out.forward(at::silu(conv_norm_out.forward(cur)));
}

// The attention block runs first, while the image is smallest, because its cost grows with the
// number of pixel pairs.
at::Tensor VaeDecoder::forward(const at::Tensor& x) const {
  at::Tensor cur = conv_in.forward(x);
  cur = mid_block.forward(cur);
  trace(cur, "decoder.mid");
  for (std::size_t i = 0; i < up_blocks.size(); ++i) {
    cur = up_blocks[i].forward(cur);
    trace(cur, "decoder.up", static_cast<std::int64_t>(i));
  }
  return conv_out.forward(at::silu(conv_norm_out.forward(cur)));
}

Result<Flux2Vae> Flux2Vae::load(WeightStore weights, const Flux2VaeConfig& config) {
  // The loader calls `front()` and `back()` on both plans, which is undefined for an empty vector,
  // so this check has to come first.
  if (config.block_out_channels.empty() || config.decoder_block_out_channels.empty())
    return fail("autoencoder channel plans must not be empty");
  const VaeLoader loader{config};
  Flux2Vae vae;
  vae.encoder_ = VELUMI_TRY_VALUE(loader.encoder(weights.at("encoder")));
  vae.decoder_ = VELUMI_TRY_VALUE(loader.decoder(weights.at("decoder")));
  const std::int64_t latent = config.latent_channels;
  vae.quant_conv_ = VELUMI_TRY_VALUE(load_conv2d(2 * latent, 2 * latent, 1, {}, weights.at("quant_conv")));
  vae.post_quant_conv_ = VELUMI_TRY_VALUE(load_conv2d(latent, latent, 1, {}, weights.at("post_quant_conv")));
  // The statistics are per packed channel: 2×2 packing turns 32 latent channels into 4 · 32 = 128.
  vae.bn_running_mean_ = VELUMI_TRY_VALUE(weights.get("bn.running_mean", {4 * latent}));
  vae.bn_running_var_ = VELUMI_TRY_VALUE(weights.get("bn.running_var", {4 * latent}));
  vae.batch_norm_eps_ = config.batch_norm_eps;
  vae.latent_channels_ = latent;
  return vae;
}

// The shape [1, C, 1, 1] broadcasts over batch, height and width; device and element type follow
// `like`.
at::Tensor Flux2Vae::latent_mean(const at::Tensor& like) const {
  return bn_running_mean_.to(like.device(), like.scalar_type()).reshape({1, -1, 1, 1});
}

at::Tensor Flux2Vae::latent_std(const at::Tensor& like) const {
  return at::sqrt(bn_running_var_.to(like.device(), like.scalar_type()).reshape({1, -1, 1, 1}) + batch_norm_eps_);
}

Result<at::Tensor> Flux2Vae::encode(const at::Tensor& image) const {
  at::NoGradGuard no_grad;
  auto z = VELUMI_TRY_VALUE(engine_call([&] {
    const at::Tensor moments = quant_conv_.forward(encoder_.forward(image));
    return moments.narrow(1, 0, latent_channels_);  // the mean; nothing is sampled
  }));
  // Packing has to precede the normalisation, since mean and deviation have four times the
  // channels of `z`.
  auto packed = VELUMI_TRY_VALUE(patchify_latents(z));
  return engine_call([&] { return (packed - latent_mean(packed)) / latent_std(packed); });
}

Result<at::Tensor> Flux2Vae::decode(const at::Tensor& latent) const {
  at::NoGradGuard no_grad;
  // Undoes the normalisation while the latent is still packed; after `unpatchify_latents` the
  // channel counts would no longer match the statistics.
  auto z = VELUMI_TRY_VALUE(engine_call([&] { return latent * latent_std(latent) + latent_mean(latent); }));
  auto unpacked = VELUMI_TRY_VALUE(unpatchify_latents(z));
  return engine_call([&] { return decoder_.forward(post_quant_conv_.forward(unpacked)); });
}

Result<Flux2Vae> load_flux2_vae(const std::filesystem::path& path, const ComputeDevice& device, DType dtype,
                                const Flux2VaeConfig& config) {
  auto weights = VELUMI_TRY_VALUE(WeightStore::open_safetensors(path, dtype, device));
  return Flux2Vae::load(std::move(weights), config);
}

}  // namespace velumi::ml::flux2_klein
