/*
 * Decodes a batch of lines together by growing hypotheses one token per step. The live hypotheses
 * of all lines sit in one flat list; a step sends that list through the decoder, sorts the
 * extended copies by line and refills the list with the survivors. Since each survivor gains
 * exactly one token per step, all live hypotheses have the same length, which the decoder call
 * needs. When the steps run out or nothing is live, one hypothesis per line is chosen and given
 * its colours.
 */
#include "ml/mit48px_ocr/beam_search.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "ml/common/list_ops.h"
#include "ml/support/cancel_check.h"

namespace velumi::ml::mit48px_ocr {
namespace {

// A line stops once this many of its hypotheses have finished.
constexpr std::size_t kFinishedPerLine = 2;

// The length counts the start token, although the score sums only the tokens after it.
float normalised_hypothesis_score(const BeamHypothesis& h) { return normalised_score(h.score, h.tokens.size()); }

class BeamSearchRun {
 public:
  BeamSearchRun(const BeamStepModel& model, std::size_t lines, const BeamSettings& settings)
      : model_(model),
        k_(std::max<std::size_t>(settings.beam_size, 1)),
        eos_(settings.eos_token_id),
        finished_(lines),
        latest_best_(repeat_beam_hypothesis(std::optional<BeamHypothesis>(), lines)) {
    live_.reserve(k_ * lines);
    // Each line starts with one hypothesis. Several identical ones would only produce duplicate
    // candidates in the first step.
    for (std::size_t i = 0; i < lines; ++i) live_.push_back(model.start_hypothesis(i));
  }

  Result<std::vector<LineRecognition>> run(std::size_t max_seq_length) {
    // This step counts towards the limit, so the loop starts at 1: a limit of 5 gives at most five
    // steps, and 0 still gives one.
    VELUMI_TRY(step());
    for (std::size_t t = 1; t < max_seq_length && !live_.empty(); ++t) {
      VELUMI_TRY(check_cancelled());
      VELUMI_TRY(step());
    }
    std::vector<LineRecognition> lines;
    lines.reserve(finished_.size());
    for (std::size_t i = 0; i < finished_.size(); ++i) {
      const BeamHypothesis chosen = VELUMI_TRY_VALUE(final_choice(i));
      lines.push_back(VELUMI_TRY_VALUE(recognition(chosen)));
    }
    return lines;
  }

 private:
  // One decoder call for every live hypothesis, then each line's selection.
  Result<void> step() {
    // This must precede the expansion, because it replaces the caches that the candidates copy.
    at::Tensor output = VELUMI_TRY_VALUE(model_.decode_step(live_));
    auto ranked = VELUMI_TRY_VALUE(model_.rank_candidates(output, k_));
    if (ranked.size() != live_.size())
      return fail("expected {} ranked rows, got {}", live_.size(), ranked.size());
    std::vector<std::vector<BeamHypothesis>> candidates(finished_.size());
    for (std::size_t j = 0; j < live_.size(); ++j) expand(live_[j], ranked[j], candidates[live_[j].sample]);
    // The candidates hold their own copies by now, so the list can be emptied for select to
    // refill. A line without candidates is skipped and keeps its latest best.
    live_.clear();
    for (std::size_t line = 0; line < candidates.size(); ++line)
      if (!candidates[line].empty()) select(line, std::move(candidates[line]));
    return {};
  }

  // Only the candidates the ranking returned: never more than the alphabet.
  void expand(const BeamHypothesis& h, const RankedCandidates& ranked, std::vector<BeamHypothesis>& out) const {
    const std::size_t count = std::min({k_, ranked.token_ids.size(), ranked.log_probs.size()});
    for (std::size_t r = 0; r < count; ++r) {
      // Copying the cache copies tensor handles, not their data. A score of −0.5 extended by −0.25
      // becomes −0.75.
      BeamHypothesis next{h.tokens, h.cache, h.sample, h.score + ranked.log_probs[r]};
      next.tokens.push_back(ranked.token_ids[r]);
      out.push_back(std::move(next));
    }
  }

  void select(std::size_t line, std::vector<BeamHypothesis> candidates) {
    // The swapped arguments sort from best to worst. Equal scores keep their expansion order, so
    // results are repeatable.
    std::ranges::stable_sort(candidates, [](const BeamHypothesis& a, const BeamHypothesis& b) {
      return total_order_less(normalised_hypothesis_score(b), normalised_hypothesis_score(a));
    });
    // Copied before the loop below moves candidates away.
    latest_best_[line] = candidates.front();
    std::vector<BeamHypothesis>& finished = finished_[line];
    // Reached when the second finish came after another candidate had already joined the live
    // list. That candidate is decoded once more, and its successors are dropped here.
    if (finished.size() >= kFinishedPerLine) return;
    std::size_t joined = 0;
    for (BeamHypothesis& candidate : candidates) {
      if (candidate.tokens.back() == eos_) {
        finished.push_back(std::move(candidate));
        if (finished.size() >= kFinishedPerLine) return;
      } else if (joined < k_) {
        live_.push_back(std::move(candidate));
        ++joined;
      }
    }
  }

  Result<BeamHypothesis> final_choice(std::size_t line) const {
    const std::vector<BeamHypothesis>& finished = finished_[line];
    if (!finished.empty()) {
      std::vector<BeamHypothesis> rest(finished.begin() + 1, finished.end());
      return best_hypothesis(rest, finished.front());
    }
    if (latest_best_[line]) return *latest_best_[line];
    auto first = std::ranges::find_if(live_, [&](const BeamHypothesis& h) { return h.sample == line; });
    if (first == live_.end()) return fail("no beam hypothesis for sample {}", line);
    std::vector<BeamHypothesis> after(first + 1, live_.end());
    return best_hypothesis_for_region(after, line, *first);
  }

  Result<LineRecognition> recognition(const BeamHypothesis& chosen) const {
    if (chosen.tokens.empty()) return fail("hypothesis has bos token");
    ColourRows rows = VELUMI_TRY_VALUE(model_.colour_rows(chosen));
    LineRecognition line;
    // Leaving out the start token lines the ids up with the colour rows. An end token stays in.
    line.token_ids.assign(chosen.tokens.begin() + 1, chosen.tokens.end());
    line.fg_colors = std::move(rows.fg_colors);
    line.bg_colors = std::move(rows.bg_colors);
    line.fg_indicators = std::move(rows.fg_indicators);
    line.bg_indicators = std::move(rows.bg_indicators);
    line.probability = std::exp(normalised_hypothesis_score(chosen));
    return line;
  }

  const BeamStepModel& model_;
  std::size_t k_;
  std::uint32_t eos_;
  // Grouped by line in ascending order, because select runs line by line.
  std::vector<BeamHypothesis> live_;
  std::vector<std::vector<BeamHypothesis>> finished_;
  std::vector<std::optional<BeamHypothesis>> latest_best_;
};

}  // namespace

Result<std::vector<LineRecognition>> beam_search(const BeamStepModel& model, std::size_t lines,
                                                 const BeamSettings& settings) {
  // Without this, the unconditional first step would call the decoder with no hypotheses.
  if (lines == 0) return std::vector<LineRecognition>();
  return BeamSearchRun(model, lines, settings).run(settings.max_seq_length);
}

}  // namespace velumi::ml::mit48px_ocr
