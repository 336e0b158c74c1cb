#pragma once
// The recogniser's beam search over all lines of a batch at once. Every
// hypothesis carries its own decoder cache, so a step feeds only the newest
// token of every live hypothesis through the decoder, all lines in one call.
// The search talks to the network through `BeamStepModel`, so that a test can
// drive it with scripted log-probabilities.
//
// Per line: at most k live hypotheses; the line stops once 2 hypotheses have
// finished (ended with the end token); the final choice is the best finished
// one by length-normalised score, else the top candidate of the line's latest
// step, else its best live hypothesis.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/mit48px_ocr/line_recognition.h"

namespace velumi::ml::mit48px_ocr {

struct BeamHypothesis {
  std::vector<std::uint32_t> tokens;  // the start token first: never empty
  // L + 1 shared tensors (1, S, E), S = tokens − 1: entry l < L the inputs of
  // decoder layer l at every decoded position, entry L the last layer's
  // outputs. A step puts new tensors here; none is written in place, so
  // copies of a hypothesis may share them.
  std::vector<at::Tensor> cache;
  std::size_t sample = 0;  // the line
  float score = 0;         // sum of the log-probabilities after the start token
};

// The best next tokens of one hypothesis, best first (equal values: lower id
// first), at most k of them.
struct RankedCandidates {
  std::vector<float> log_probs;
  std::vector<std::uint32_t> token_ids;
};

// The colour heads over a hypothesis's final decoder outputs, one row per
// token after the start token.
struct ColourRows {
  std::vector<std::array<float, 3>> fg_colors;
  std::vector<std::array<float, 3>> bg_colors;
  std::vector<std::array<float, 2>> fg_indicators;
  std::vector<std::array<float, 2>> bg_indicators;
};

class BeamStepModel {
 public:
  virtual ~BeamStepModel() = default;
  // The initial hypothesis of line `sample`: the start token, an empty cache.
  virtual BeamHypothesis start_hypothesis(std::size_t sample) const = 0;
  // Feeds the last token of every hypothesis (all of one length) through the
  // decoder, replacing their caches; one output row per hypothesis.
  virtual Result<at::Tensor> decode_step(std::vector<BeamHypothesis>& live) const = 0;
  // One list per output row.
  virtual Result<std::vector<RankedCandidates>> rank_candidates(const at::Tensor& output, std::size_t k) const = 0;
  virtual Result<ColourRows> colour_rows(const BeamHypothesis& chosen) const = 0;
};

struct BeamSettings {
  std::size_t beam_size = 1;       // 0 counts as 1
  std::size_t max_seq_length = 0;  // decoder steps; at least one is run
  std::uint32_t eos_token_id = 0;
};

// One recognition per line, in line order.
Result<std::vector<LineRecognition>> beam_search(const BeamStepModel& model, std::size_t lines,
                                                 const BeamSettings& settings);

}  // namespace velumi::ml::mit48px_ocr
