/*
 * Builds the network from a weight store and runs it from pixels to class logits and boxes.
 * Backbone maps are projected, mixed by the hybrid encoder and projected again, with coarser
 * levels added if the config asks for them, then joined into one token sequence. The encoder heads
 * score each token, and the best ones start the decoder as queries with a first box each. Tokens,
 * anchors and level shapes must share one level order, since a selected index addresses a row in
 * all of them.
 */
#include "ml/comic_text_bubble_detector/network.h"

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "ml/common/detr/query_selection.h"
#include "ml/common/trace.h"
#include "ml/support/tensor_call.h"
#include "ml/support/cancel_check.h"

namespace velumi::ml::comic_text_bubble_detector {

Result<RTDetrV2> RTDetrV2::load(const WeightStore& weights, const RTDetrV2Config& c) {
  const auto h = static_cast<std::int64_t>(c.encoder_hidden_dim);
  const auto d = static_cast<std::int64_t>(c.d_model);
  const double eps = c.batch_norm_eps;
  RTDetrV2 net;
  net.backbone = VELUMI_TRY_VALUE(RTDetrResNetBackbone::load(weights.at("backbone").at("model"), c.backbone_config, eps));
  // The channel counts come from the loaded backbone, so it has to be loaded before these
  // projections.
  for (std::size_t i = 0; i < net.backbone.out_channels.size(); ++i)
    net.encoder_input_proj.push_back(VELUMI_TRY_VALUE(
        RTDetrInputProjection::load(weights.at(fmt::format("encoder_input_proj.{}", i)),
                                    static_cast<std::int64_t>(net.backbone.out_channels[i]), h, eps)));
  if (c.decoder_in_channels.empty()) return fail("missing RT-DETR decoder input channels");
  const std::size_t given = c.decoder_in_channels.size();
  for (std::size_t i = 0; i < given; ++i)
    net.decoder_input_proj.push_back(VELUMI_TRY_VALUE(RTDetrInputProjection::load(
        weights.at(fmt::format("decoder_input_proj.{}", i)), static_cast<std::int64_t>(c.decoder_in_channels[i]), d, eps)));
  for (std::size_t i = given; i < c.num_feature_levels; ++i) {
    // The first extra projection reads the encoder's last map and so takes that map's channel
    // count; later ones read the previous projection's output, which is d wide. With three given
    // channels and five levels, index 3 takes the last given count and index 4 takes d. forward
    // wires its inputs in the same way.
    const std::int64_t in = i == given ? static_cast<std::int64_t>(c.decoder_in_channels.back()) : d;
    net.decoder_input_proj.push_back(VELUMI_TRY_VALUE(
        RTDetrInputProjection::load(weights.at(fmt::format("decoder_input_proj.{}", i)), in, d, eps, 3, 2, 1)));
  }
  net.encoder = VELUMI_TRY_VALUE(RTDetrHybridEncoder::load(weights.at("encoder"), c));
  net.enc_output = VELUMI_TRY_VALUE(load_linear(d, d, weights.at("enc_output.0")));
  net.enc_output_norm = VELUMI_TRY_VALUE(load_layer_norm(d, c.layer_norm_eps, weights.at("enc_output.1")));
  net.enc_score_head = VELUMI_TRY_VALUE(load_linear(d, num_classes(c), weights.at("enc_score_head")));
  net.enc_bbox_head = VELUMI_TRY_VALUE(RTDetrMlpHead::load(weights.at("enc_bbox_head"), d, d, 4, 3));
  net.decoder = VELUMI_TRY_VALUE(RTDetrDecoder::load(weights.at("decoder"), c));
  net.config = c;
  return net;
}

Result<RTDetrV2> load_rtdetr_model(WeightStore weights, const RTDetrV2Config& config) {
  return RTDetrV2::load(weights.at("model"), config);
}

Result<RTDetrDecoderOutput> RTDetrV2::forward(const at::Tensor& pixels) const {
  const std::vector<at::Tensor> features = VELUMI_TRY_VALUE(backbone.forward(pixels));
  // Checked up front because the loop below indexes the projections without a bound of its own.
  if (features.size() > encoder_input_proj.size())
    return fail("the backbone gives {} feature maps but there are {} encoder input projections", features.size(),
                encoder_input_proj.size());
  std::vector<at::Tensor> projected;
  VELUMI_TRY(engine_result([&]() -> Result<void> {
    for (std::size_t i = 0; i < features.size(); ++i) projected.push_back(encoder_input_proj[i].forward(features[i]));
    return {};
  }));
  VELUMI_TRY(check_cancelled());
  const std::vector<at::Tensor> encoded = VELUMI_TRY_VALUE(encoder.forward(projected));
  // The encoder's maps are all used even when num_feature_levels is smaller; three maps with a
  // setting of 4 add one extra level.
  const std::size_t levels = std::max<std::size_t>(encoded.size(), config.num_feature_levels);
  if (levels > decoder_input_proj.size())
    return fail("{} feature levels need as many decoder input projections, got {}", levels, decoder_input_proj.size());
  std::vector<SpatialShape> shapes;
  at::Tensor flat;
  VELUMI_TRY(engine_result([&]() -> Result<void> {
    std::vector<at::Tensor> sources;
    for (std::size_t i = 0; i < encoded.size(); ++i) sources.push_back(decoder_input_proj[i].forward(encoded[i]));
    // first is frozen at the start because sources grows inside the loop. Without it each extra
    // level would look like the first and read the encoder's map again instead of the level before
    // it.
    for (std::size_t i = sources.size(), first = sources.size(); i < levels; ++i) {
      if (encoded.empty()) return fail("missing RT-DETR encoder outputs");
      sources.push_back(decoder_input_proj[i].forward(i == first ? encoded.back() : sources.back()));
    }
    std::vector<at::Tensor> rows;
    for (const at::Tensor& source : sources) {
      // Shapes are taken after projection, since the strided projections change the size. Maps of
      // 80 × 80, 40 × 40 and 20 × 20 give 6400 + 1600 + 400 = 8400 rows in flat, and these shapes
      // are what divides them into levels again.
      shapes.push_back({source.size(2), source.size(3)});
      rows.push_back(source.flatten(2).transpose(1, 2));
    }
    flat = at::cat(rows, 1);
    return {};
  }));
  trace(flat, "decoder.sources");
  const Anchors anchors = VELUMI_TRY_VALUE(generate_anchors(shapes, flat.device(), flat.scalar_type()));
  at::Tensor memory, scores;
  VELUMI_TRY(engine_result([&]() -> Result<void> {
    // The masked and projected features serve only to choose and fill the queries. The decoder's
    // cross-attention gets flat itself, without the mask.
    memory = enc_output_norm.forward(enc_output.forward_positions(flat * anchors.valid_mask));
    // A position ranks by its best class logit; which class that was is dropped here, and the
    // decoder scores the queries afresh.
    scores = std::get<0>(enc_score_head.forward_positions(memory).max(-1));
    return {};
  }));
  trace(scores, "select.scores");
  const at::Tensor selected = VELUMI_TRY_VALUE(topk_indices(scores, static_cast<std::int64_t>(config.num_queries)));
  const at::Tensor queries = VELUMI_TRY_VALUE(batch_gather(memory, selected));
  // The box head works row by row: running it on the chosen rows only gives
  // the rows it would give on every position.
  const at::Tensor chosen_anchors =
      VELUMI_TRY_VALUE(batch_gather(anchors.anchors.expand({selected.size(0), -1, -1}), selected));
  // The sum stays in logit space, because the decoder applies the sigmoid itself before its first
  // layer.
  const at::Tensor reference =
      VELUMI_TRY_VALUE(tensor_try([&] { return enc_bbox_head.forward(queries) + chosen_anchors; }));
  trace(queries, "select.target");
  trace(reference, "select.reference");
  return decoder.forward(queries, flat, reference, shapes);
}

}  // namespace velumi::ml::comic_text_bubble_detector
