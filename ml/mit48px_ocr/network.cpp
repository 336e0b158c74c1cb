/*
 * Runs the recogniser network in two stages. encode turns a batch of strips into one memory
 * sequence per line and prepares the cross-attention inputs once, and decode then hands that fixed
 * result to the beam search through a small adapter. The search calls back for start hypotheses,
 * decoding steps and ranked candidates, and finally for the colours of a chosen hypothesis. State
 * that grows during decoding lives in the hypotheses' caches, not in the model, so the model's
 * methods can stay const.
 */
#include "ml/mit48px_ocr/network.h"

#include <algorithm>
#include <string>

#include <ATen/ATen.h>

#include "ml/common/device/torch_device.h"
#include "ml/common/list_ops.h"
#include "ml/common/trace.h"
#include "ml/support/tensor_call.h"
#include "ml/support/cancel_check.h"

namespace velumi::ml::mit48px_ocr {
namespace {

// Output width of color_pred1 and input width of the four colour heads, so all five loads have to
// agree on it.
constexpr std::int64_t kColourFeatures = 64;

// The decoder bound to one encoded batch, as the beam search sees it.
class EncodedBatchDecoder final : public BeamStepModel {
 public:
  // Keeps references only: the model and the encoded batch must outlive the adapter. decode
  // ensures this by using it as a local for the length of one search.
  EncodedBatchDecoder(const Mit48pxModel& model, const EncodedLines& encoded) : model_(model), encoded_(encoded) {}

  BeamHypothesis start_hypothesis(std::size_t sample) const override { return model_.start_hypothesis(sample); }
  Result<at::Tensor> decode_step(std::vector<BeamHypothesis>& live) const override {
    return model_.decode_step(live, encoded_);
  }
  Result<std::vector<RankedCandidates>> rank_candidates(const at::Tensor& output, std::size_t k) const override {
    return model_.rank_candidates(output, k);
  }
  Result<ColourRows> colour_rows(const BeamHypothesis& chosen) const override { return model_.colour_rows(chosen); }

 private:
  const Mit48pxModel& model_;
  const EncodedLines& encoded_;
};

// The (rows, columns) F32 values of a 2-D tensor, row by row.
std::vector<std::vector<float>> host_rows(const at::Tensor& values) {
  // The named host tensor keeps the memory behind `data` alive while rows are copied out, and
  // contiguous() guarantees that row r starts at r × columns.
  at::Tensor host = values.to(at::kFloat).cpu().contiguous();
  const std::int64_t rows = host.size(0), columns = host.size(1);
  const float* data = host.data_ptr<float>();
  std::vector<std::vector<float>> out;
  out.reserve(static_cast<std::size_t>(rows));
  for (std::int64_t r = 0; r < rows; ++r) out.emplace_back(data + r * columns, data + (r + 1) * columns);
  return out;
}

// Best first under the total order; equal values by ascending token id.
bool ranks_before(const std::pair<std::size_t, float>& a, const std::pair<std::size_t, float>& b) {
  // Testing both directions leaves the id to decide only when neither value orders before the
  // other. This makes the ranking deterministic even though std::partial_sort is not stable.
  if (total_order_less(b.second, a.second)) return true;
  if (total_order_less(a.second, b.second)) return false;
  return a.first < b.first;
}

}  // namespace

std::vector<std::uint8_t> padding_mask_values(std::span<const std::uint32_t> widths, std::size_t positions) {
  std::vector<std::uint8_t> mask(widths.size() * positions, 0);
  for (std::size_t i = 0; i < widths.size(); ++i) {
    // One position per four pixel columns, rounded up, plus two. A width of 100 gives 103 / 4 + 2
    // = 27, so positions 0 to 26 stay 0 and the rest become 1. The sum is done in 64 bits so that
    // adding 3 cannot wrap for a huge width; if the result reaches `positions`, the row stays all
    // 0.
    const std::uint64_t valid = (std::uint64_t{widths[i]} + 3) / 4 + 2;
    for (std::uint64_t p = valid; p < positions; ++p) mask[i * positions + p] = 1;
  }
  return mask;
}

Result<Mit48pxModel> Mit48pxModel::load(const Mit48pxConfig& config, std::size_t vocab_size,
                                        const WeightStore& weights) {
  const auto v = static_cast<std::int64_t>(vocab_size);
  const auto e = static_cast<std::int64_t>(config.embd_dim);
  Mit48pxModel m;
  // Device and type are taken from the store, because the tensors created later for masks, indices
  // and caches have to match the weights they meet.
  m.device = weights.device();
  m.dtype = weights.dtype();
  m.config = config;
  m.backbone = VELUMI_TRY_VALUE(Backbone::load(weights.at("backbone")));
  for (std::uint64_t i = 0; i < config.encoder_layers; ++i)
    m.encoders.push_back(VELUMI_TRY_VALUE(EncoderLayer::load(weights.at("encoders").at(std::to_string(i)))));
  for (std::uint64_t i = 0; i < config.decoder_layers; ++i)
    m.decoders.push_back(VELUMI_TRY_VALUE(DecoderLayer::load(weights.at("decoders").at(std::to_string(i)))));
  // The rows of embd and the outputs of pred share the dictionary size, since an id ranked by pred
  // is looked up in embd on the next step.
  m.embd = VELUMI_TRY_VALUE(weights.at("embd").get("weight", {v, e}));
  m.pred1 = VELUMI_TRY_VALUE(load_linear(e, e, weights.at("pred1").at("0")));
  m.pred = VELUMI_TRY_VALUE(load_linear(e, v, weights.at("pred")));
  m.color_pred1 = VELUMI_TRY_VALUE(load_linear(e, kColourFeatures, weights.at("color_pred1").at("0")));
  m.color_pred_fg = VELUMI_TRY_VALUE(load_linear(kColourFeatures, 3, weights.at("color_pred_fg")));
  m.color_pred_bg = VELUMI_TRY_VALUE(load_linear(kColourFeatures, 3, weights.at("color_pred_bg")));
  // Each indicator head gives two scores per position; region_result treats the flag as set when
  // the second exceeds the first.
  m.color_pred_fg_ind = VELUMI_TRY_VALUE(load_linear(kColourFeatures, 2, weights.at("color_pred_fg_ind")));
  m.color_pred_bg_ind = VELUMI_TRY_VALUE(load_linear(kColourFeatures, 2, weights.at("color_pred_bg_ind")));
  return m;
}

Result<std::vector<LineRecognition>> Mit48pxModel::recognize_batch(const at::Tensor& images,
                                                                   std::span<const std::uint32_t> widths) const {
  const EncodedLines encoded = VELUMI_TRY_VALUE(encode(images, widths));
  return decode(encoded);
}

Result<std::vector<LineRecognition>> Mit48pxModel::decode(const EncodedLines& encoded) const {
  const EncodedBatchDecoder decoder(*this, encoded);
  const BeamSettings settings{.beam_size = config.beam_size_default,
                              .max_seq_length = config.max_seq_length_default,
                              .eos_token_id = config.eos_token_id};
  // The first dimension of the memory is the number of lines, and each sample number selects its
  // row in decode_step.
  return beam_search(decoder, static_cast<std::size_t>(encoded.memory.size(0)), settings);
}

Result<EncodedLines> Mit48pxModel::encode(const at::Tensor& images, std::span<const std::uint32_t> widths) const {
  // Checked before any size() call, which would throw on a missing dimension outside tensor_try.
  if (images.dim() != 4) return fail("expected a batch of line images (N, 3, H, W), got {} dimensions", images.dim());
  const std::int64_t lines = images.size(0);
  if (widths.size() != static_cast<std::size_t>(lines))
    return fail("expected {} line widths, got {}", lines, widths.size());

  at::Tensor features = VELUMI_TRY_VALUE(tensor_try([&] { return backbone.forward(images); }));
  // squeeze(2) drops the dimension only when its size is 1; any other height would silently leave
  // a 4-D memory.
  if (features.size(2) != 1) return fail("unexpected backbone height: {}", features.size(2));
  EncodedLines encoded;
  const std::int64_t positions = features.size(3);
  // Goes from (N, E, 1, W′) to (N, W′, E), one vector per position. The contiguous copy lets the
  // reset below release the backbone output before the encoder layers run.
  encoded.memory = VELUMI_TRY_VALUE(tensor_try([&] { return features.squeeze(2).transpose(1, 2).contiguous(); }));
  features.reset();
  trace(encoded.memory, "backbone_out");

  const std::vector<std::uint8_t> mask = padding_mask_values(widths, static_cast<std::size_t>(positions));
  encoded.mask = VELUMI_TRY_VALUE(tensor_try([&] {
    return at::tensor(mask, at::TensorOptions().dtype(at::kByte)).view({lines, positions}).to(torch_device(device));
  }));
  for (std::size_t l = 0; l < encoders.size(); ++l) {
    // Cancellation is noticed between layers only; a layer that has started runs to its end.
    VELUMI_TRY(check_cancelled());
    encoded.memory = VELUMI_TRY_VALUE(encoders[l].forward(encoded.memory, encoded.mask));
    trace(encoded.memory, "encoder_out", static_cast<std::int64_t>(l));
  }
  // The memory no longer changes after the last encoder layer, so each decoder layer's keys and
  // values are computed once here and decoding steps merely select rows from them.
  for (const DecoderLayer& layer : decoders)
    encoded.cross.push_back(VELUMI_TRY_VALUE(
        tensor_try([&] { return layer.multihead_attn.project_keys(encoded.memory, encoded.memory); })));
  return encoded;
}

BeamHypothesis Mit48pxModel::start_hypothesis(std::size_t sample) const {
  const auto options = at::TensorOptions().device(torch_device(device)).dtype(*to_scalar_type(dtype));
  BeamHypothesis h;
  // A single start token makes the offset in decode_step 0, which matches the zero-length cache
  // entries below.
  h.tokens = {config.bos_token_id};
  h.sample = sample;
  h.cache.reserve(decoders.size() + 1);
  // The bound is inclusive: entries 0 to L − 1 collect the inputs of the decoder layers, and entry
  // L collects the last layer's outputs.
  for (std::size_t l = 0; l <= decoders.size(); ++l)
    h.cache.push_back(at::zeros({1, 0, static_cast<std::int64_t>(config.embd_dim)}, options));
  return h;
}

// Only the newest token is embedded and passed through the layers; earlier positions come from the
// caches, which hold each layer's past inputs. An error midway can leave some entries already
// extended, so `live` must not be stepped again after a failure.
Result<at::Tensor> Mit48pxModel::decode_step(std::vector<BeamHypothesis>& live, const EncodedLines& encoded) const {
  const std::size_t layers = decoders.size();
  for (const BeamHypothesis& h : live)
    if (h.cache.size() != layers + 1)
      return fail("hypothesis cache has {} entries, expected {}", h.cache.size(), layers + 1);
  const std::vector<std::uint32_t> tokens = VELUMI_TRY_VALUE(last_tokens(live));
  const std::int64_t count = static_cast<std::int64_t>(live.size());
  // Number of positions already cached, read from the first hypothesis, so all live hypotheses
  // must have equally many tokens. Three tokens give offset 2: two cached rows, with the newest
  // token still to be added.
  const std::int64_t offset = live.empty() ? 0 : static_cast<std::int64_t>(live.front().tokens.size()) - 1;

  // Replaces cache entry `l` of every hypothesis by its own row of `sequence`.
  auto store_rows = [&](std::size_t l, const at::Tensor& sequence) {
    // The pieces are (1, t, E) views of the batch tensor, so its storage stays alive as long as
    // one hypothesis still holds its row.
    std::vector<at::Tensor> rows = sequence.split(1, 0);
    for (std::size_t j = 0; j < live.size(); ++j) live[j].cache[l] = std::move(rows[j]);
  };
  // Cache entry `l` of every hypothesis with `x` appended along the sequence.
  auto extended = [&](std::size_t l, const at::Tensor& x) {
    // On the first step the caches are empty and x is already the whole sequence. Later the caches
    // are stacked along the hypotheses to (a, t, E) and x, (a, 1, E), is added as the last
    // position.
    return offset == 0 ? x : at::cat({at::cat(gather_hypothesis_caches(live, l), 0), x}, 1);
  };

  auto [x, mask, memory] = VELUMI_TRY_VALUE(tensor_try([&] {
    const auto on_device = at::TensorOptions().device(torch_device(device));
    std::vector<std::int64_t> samples, ids;
    samples.reserve(live.size());
    ids.reserve(live.size());
    for (std::size_t j = 0; j < live.size(); ++j) {
      samples.push_back(static_cast<std::int64_t>(live[j].sample));
      ids.push_back(tokens[j]);
    }
    at::Tensor sample_index = at::tensor(samples, at::kLong).to(on_device.device());
    at::Tensor token_index = at::tensor(ids, at::kLong).to(on_device.device());
    std::vector<AttentionKeys> gathered;
    gathered.reserve(encoded.cross.size());
    const std::int64_t positions = encoded.mask.size(1);
    for (const AttentionKeys& keys : encoded.cross) {
      auto pick = [&](const at::Tensor& t) {
        // The heads are folded into the first dimension, line by line. Unfolding it lets one
        // sample index pick all heads of a line, so with 4 heads sample 2 takes rows 8 to 11; the
        // result is folded back the same way.
        return t.view({-1, kHeads, positions, kHeadWidth})
            .index_select(0, sample_index)
            .view({count * kHeads, positions, kHeadWidth});
      };
      gathered.push_back({pick(keys.keys), pick(keys.values)});
    }
    at::Tensor input = embd.index_select(0, token_index).view({count, 1, embd.size(1)});
    return std::tuple{input, encoded.mask.index_select(0, sample_index), std::move(gathered)};
  }));

  for (std::size_t l = 0; l < layers; ++l) {
    at::Tensor sequence = VELUMI_TRY_VALUE(tensor_try([&] { return extended(l, x); }));
    // The sequence is built and stored from the layer's input, before x is overwritten by the
    // layer's output on the next line.
    store_rows(l, sequence);
    x = VELUMI_TRY_VALUE(decoders[l].step(x, sequence, memory[l], mask, offset));
    trace(x, "decoder_out", static_cast<std::int64_t>(l));
  }
  return tensor_try([&] {
    // No decoder layer reads this entry; it gathers the final outputs for colour_rows.
    store_rows(layers, extended(layers, x));
    return x.squeeze(1);
  });
}

Result<std::vector<RankedCandidates>> Mit48pxModel::rank_candidates(const at::Tensor& output, std::size_t k) const {
  at::Tensor log_probs = VELUMI_TRY_VALUE(tensor_try([&] {
    // Converted to F32 before the softmax, so ranking has the same precision whatever the weight
    // type.
    at::Tensor logits = pred.forward(at::gelu(pred1.forward(output))).to(at::kFloat);
    return at::log_softmax(logits, -1).cpu().contiguous();
  }));
  const std::int64_t rows = log_probs.size(0);
  const auto vocab = static_cast<std::size_t>(log_probs.size(1));
  // Without this limit a k above the vocabulary size would put the sort's middle iterator past the
  // end.
  const std::size_t keep = std::min(k, vocab);
  const float* data = log_probs.data_ptr<float>();
  std::vector<RankedCandidates> ranked;
  ranked.reserve(static_cast<std::size_t>(rows));
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* row = data + r * static_cast<std::int64_t>(vocab);
    auto pairs = enumerate_scores(std::vector<float>(row, row + vocab), 0);
    // Only the first `keep` pairs end up in order; the unordered rest is cut off by the resize.
    std::partial_sort(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(keep), pairs.end(), ranks_before);
    pairs.resize(keep);
    RankedCandidates candidates;
    candidates.log_probs.reserve(keep);
    // The scores are copied out before the pairs are moved away below, and both lists keep the
    // same order.
    for (const auto& pair : pairs) candidates.log_probs.push_back(pair.second);
    candidates.token_ids = collect_token_ids(std::move(pairs));
    ranked.push_back(std::move(candidates));
  }
  return ranked;
}

Result<ColourRows> Mit48pxModel::colour_rows(const BeamHypothesis& chosen) const {
  if (chosen.cache.empty() || !chosen.cache.back().defined()) return fail("decoder output cache exists");
  return tensor_try([&] {
    // The last entry has shape (1, t, E), one output per decoded step, so all colours of a line
    // come from one pass after the search. The four heads share these features.
    at::Tensor features = at::relu(color_pred1.forward(chosen.cache.back()));
    // Dropping the batch dimension of 1 leaves the 2-D tensor that host_rows needs.
    auto rows = [&](const Linear& head) { return host_rows(head.forward(features).squeeze(0)); };
    return ColourRows{collect_fg_colors(rows(color_pred_fg)), collect_bg_colors(rows(color_pred_bg)),
                      collect_fg_indicators(rows(color_pred_fg_ind)), collect_bg_indicators(rows(color_pred_bg_ind))};
  });
}

}  // namespace velumi::ml::mit48px_ocr
