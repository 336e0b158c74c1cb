/*
 * Loads the network's parts by weight name and runs them from pixels to the decoder's output. The
 * backbone's first stage bypasses the input projections and serves the encoder as its stride-4
 * map, while the later stages are projected. The encoder's maps then become one long list of
 * positions, from which select_queries takes the best-scoring ones as the decoder's starting
 * queries. The class, box and mask heads and the decoder norm are loaded once and serve both this
 * selection and the decoder, so changing one affects both.
 */
#include "ml/pp_doclayout_v3/network.h"

#include <algorithm>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "ml/common/detr/box_utils.h"
#include "ml/common/detr/query_selection.h"
#include "ml/common/trace.h"
#include "ml/support/tensor_call.h"

namespace velumi::ml::pp_doclayout_v3 {
namespace {

// Projection i reads the weights under the child named "i" and maps in_channels[i] to out
// channels, so the order of the channel list must be that of the feature levels.
Result<std::vector<InputProjection>> load_input_projections(const WeightStore& weights,
                                                            const std::vector<std::uint64_t>& in_channels,
                                                            std::uint64_t out, double eps) {
  std::vector<InputProjection> projections;
  for (std::size_t i = 0; i < in_channels.size(); ++i)
    projections.push_back(VELUMI_TRY_VALUE(InputProjection::load(weights.at(fmt::format("{}", i)),
                                                                 static_cast<std::int64_t>(in_channels[i]),
                                                                 static_cast<std::int64_t>(out), eps)));
  return projections;
}

// The lists of the network that must line up before anything runs: the
// backbone's stages with the encoder's inputs, the encoder's outputs with
// the decoder's input projections and feature levels.
Result<void> check_forward_levels(const PPDocLayoutV3Network& net) {
  const std::size_t stages = net.backbone.stages.size();
  if (stages <= 3) return fail("HGNetV2 backbone returned {} stages, expected at least 4", stages);
  const std::size_t inputs = net.encoder_input_proj.size();
  // Projection i reads stages[i + 1], as stage 0 goes to the encoder separately: 4 stages leave
  // room for at most 3 projections.
  if (inputs > stages - 1)
    return fail("the encoder has {} input projections but the backbone only {} stages after the first", inputs,
                stages - 1);
  // The forward pass applies decoder_input_proj[j] to encoder map j, so there must be a projection
  // for every map. Spare projections do no harm, they are not run.
  if (inputs > net.decoder_input_proj.size())
    return fail("the encoder gives {} levels but there are only {} decoder input projections", inputs,
                net.decoder_input_proj.size());
  // Decoder levels come from the encoder's maps alone; no further, coarser level is derived from
  // the last one.
  if (net.config.num_feature_levels > inputs)
    return fail("extra decoder feature levels are not implemented: requested {}, have {}",
                net.config.num_feature_levels, inputs);
  return {};
}

}  // namespace

// An empty id2label gives 25 and 40 labels give 40. The class head is loaded with this width,
// which becomes the last dimension of its scores.
std::int64_t num_classes(const PPDocLayoutV3Config& config) {
  return std::max<std::int64_t>(25, static_cast<std::int64_t>(config.id2label.size()));
}

Result<PPDocLayoutV3Network> PPDocLayoutV3Network::load(const WeightStore& weights, const PPDocLayoutV3Config& c) {
  if (c.learn_initial_query) return fail("learn_initial_query is not supported");
  const auto d = static_cast<std::int64_t>(c.d_model);
  const double eps = c.batch_norm_eps;
  PPDocLayoutV3Network net;
  net.backbone = VELUMI_TRY_VALUE(HGNetV2Backbone::load(weights.at("model.backbone.model"), c.backbone_config, eps));
  net.encoder_input_proj = VELUMI_TRY_VALUE(
      load_input_projections(weights.at("model.encoder_input_proj"), c.encoder_in_channels, c.encoder_hidden_dim, eps));
  net.encoder = VELUMI_TRY_VALUE(PPDocLayoutV3HybridEncoder::load(weights.at("model.encoder"), c));
  net.enc_output = VELUMI_TRY_VALUE(load_linear(d, d, weights.at("model.enc_output.0")));
  net.enc_output_norm = VELUMI_TRY_VALUE(load_layer_norm(d, c.layer_norm_eps, weights.at("model.enc_output.1")));
  net.enc_score_head = VELUMI_TRY_VALUE(load_linear(d, num_classes(c), weights.at("model.enc_score_head")));
  // Four outputs, one per box coordinate: select_queries adds them to the anchors in logit space.
  net.enc_bbox_head = VELUMI_TRY_VALUE(MlpHead::load(weights.at("model.enc_bbox_head"), d, d, 4, 3));
  net.decoder_input_proj = VELUMI_TRY_VALUE(
      load_input_projections(weights.at("model.decoder_input_proj"), c.decoder_in_channels, c.d_model, eps));
  net.decoder = VELUMI_TRY_VALUE(PPDocLayoutV3Decoder::load(weights.at("model.decoder"), c));
  // One order head per decoder layer, each a d → d linear layer under its layer's number.
  for (std::uint64_t i = 0; i < c.decoder_layers; ++i)
    net.decoder_order_head.push_back(
        VELUMI_TRY_VALUE(load_linear(d, d, weights.at("model.decoder_order_head").at(fmt::format("{}", i)))));
  net.decoder_global_pointer = VELUMI_TRY_VALUE(GlobalPointer::load(
      weights.at("model.decoder_global_pointer"), d, static_cast<std::int64_t>(c.global_pointer_head_size)));
  net.decoder_norm = VELUMI_TRY_VALUE(load_layer_norm(d, c.layer_norm_eps, weights.at("model.decoder_norm")));
  net.mask_query_head =
      VELUMI_TRY_VALUE(MlpHead::load(weights.at("model.mask_query_head"), d, d, static_cast<std::int64_t>(c.num_prototypes), 3));
  // The forward pass still needs the config after loading, for the number of queries and the
  // feature levels, so the network keeps its own copy.
  net.config = c;
  net.mask_enhanced = c.mask_enhanced;
  return net;
}

// Scores every position of the flattened levels, keeps the num_queries best and gives each a start
// box, either from its mask or from its anchor. The selection indexes the same position axis in
// the projected features and the anchors, so both must keep the level order of spatial_shapes.
Result<SelectedQueries> select_queries(const PPDocLayoutV3Network& net, const at::Tensor& flat_features,
                                       std::span<const SpatialShape> spatial_shapes, const at::Tensor& mask_features) {
  const Anchors anchors =
      VELUMI_TRY_VALUE(generate_anchors(spatial_shapes, flat_features.device(), flat_features.scalar_type()));
  SelectedQueries out;
  at::Tensor projected, scores;
  VELUMI_TRY(engine_result([&]() -> Result<void> {
    // Where the valid mask is 0 the features become zero, and it is this masked memory, not
    // flat_features, that the decoder receives later.
    out.memory = flat_features * anchors.valid_mask;
    projected = net.enc_output_norm.forward(net.enc_output.forward_positions(out.memory));
    // max over the last dimension yields values and indices; only the values are kept. A position
    // is ranked by its best class logit, whichever class that is, and no sigmoid is needed because
    // it would not change the ranking.
    scores = std::get<0>(net.enc_score_head.forward_positions(projected).max(-1));
    return {};
  }));
  trace(scores, "select.scores");
  const at::Tensor selected = VELUMI_TRY_VALUE(topk_indices(scores, static_cast<std::int64_t>(net.config.num_queries)));
  out.target = VELUMI_TRY_VALUE(batch_gather(projected, selected));
  trace(out.target, "select.target");
  // Here the box is taken from the query's own predicted mask: the target is normed, turned into a
  // mask embedding and projected onto the mask features.
  if (net.mask_enhanced) {
    const at::Tensor embeddings = VELUMI_TRY_VALUE(
        tensor_try([&] { return net.mask_query_head.forward(net.decoder_norm.forward(out.target)); }));
    const at::Tensor masks = VELUMI_TRY_VALUE(project_masks(embeddings, mask_features));
    // Brings the boxes into logit space, as in the other branch, and into the targets' element
    // type, so the decoder gets the same kind of reference either way.
    out.reference_points = VELUMI_TRY_VALUE(
        tensor_try([&] { return inverse_sigmoid(boxes_from_masks(masks)).to(out.target.scalar_type()); }));
  } else {
    // The box head works row by row: running it on the chosen rows only
    // gives the rows it would give on every position.
    const at::Tensor chosen_anchors =
        VELUMI_TRY_VALUE(batch_gather(anchors.anchors.expand({selected.size(0), -1, -1}), selected));
    out.reference_points =
        VELUMI_TRY_VALUE(tensor_try([&] { return net.enc_bbox_head.forward(out.target) + chosen_anchors; }));
  }
  trace(out.reference_points, "select.reference");
  return out;
}

Result<PPDocLayoutV3Output> PPDocLayoutV3Network::forward(const at::Tensor& pixels) const {
  // Comes before any layer runs, since the loops below index the stages and projections without
  // further checks.
  VELUMI_TRY(check_forward_levels(*this));
  const std::vector<at::Tensor> stages = VELUMI_TRY_VALUE(backbone.forward(pixels));
  std::vector<at::Tensor> inputs;
  VELUMI_TRY(engine_result([&]() -> Result<void> {
    for (std::size_t i = 0; i < encoder_input_proj.size(); ++i)
      inputs.push_back(encoder_input_proj[i].forward(stages[i + 1]));
    return {};
  }));
  const PPDocLayoutV3EncoderOutput encoded = VELUMI_TRY_VALUE(encoder.forward(inputs, stages[0]));
  std::vector<SpatialShape> shapes;
  at::Tensor flat;
  VELUMI_TRY(engine_result([&]() -> Result<void> {
    std::vector<at::Tensor> levels;
    for (std::size_t j = 0; j < encoded.feature_maps.size(); ++j) {
      at::Tensor source = decoder_input_proj[j].forward(encoded.feature_maps[j]);
      // Shapes are recorded in the order in which the levels are joined; they are the only record
      // of where one level ends and the next begins in flat.
      shapes.push_back({source.size(2), source.size(3)});
      // (B, d, h, w) becomes (B, h·w, d). Levels of 80 × 80, 40 × 40 and 20 × 20 join to 6400 +
      // 1600 + 400 = 8400 positions.
      levels.push_back(source.flatten(2).transpose(1, 2));
    }
    flat = at::cat(levels, 1);
    return {};
  }));
  trace(flat, "decoder.sources");
  const SelectedQueries queries = VELUMI_TRY_VALUE(select_queries(*this, flat, shapes, encoded.mask_features));
  const PPDocLayoutV3DecoderHeads heads{.order_heads = decoder_order_head,
                                        .global_pointer = decoder_global_pointer,
                                        .mask_query_head = mask_query_head,
                                        .decoder_norm = decoder_norm,
                                        .score_head = enc_score_head,
                                        .bbox_head = enc_bbox_head};
  return decoder.forward(queries.target, queries.memory, queries.reference_points, shapes, heads,
                         encoded.mask_features);
}

}  // namespace velumi::ml::pp_doclayout_v3
