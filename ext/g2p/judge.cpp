#include "judge.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace g2p {

size_t choose_candidate(std::span<const int64_t> model_costs, std::span<const double> judge_costs,
                        std::span<const uint32_t> lengths, Weights weights) {
    // Model costs in natural log, as the judge's.
    const double scale = double(weights.model) * std::log(10.0) / kCostScale;
    size_t best = 0;
    double best_score = std::numeric_limits<double>::infinity();
    const size_t count = std::min({model_costs.size(), judge_costs.size(), lengths.size()});
    for (size_t k = 0; k < count; ++k) {
        const double score = scale * double(model_costs[k]) +
                             double(weights.judge) * judge_costs[k] -
                             double(weights.length) * double(lengths[k]);
        if (score < best_score) {
            best = k;
            best_score = score;
        }
    }
    return best;
}

bool worth_judging(std::span<const Decoder::Scored> candidates, float margin) {
    return candidates.size() > 1 &&
           double(candidates[1].cost - candidates[0].cost) <= double(margin);
}

Judge::Judge(Decoder& decoder, Scorer& scorer) : decoder_(decoder), scorer_(scorer) {
    const Model& model = decoder.model();
    scorer_phoneme_.assign(model.phoneme_count() + 1, 0);
    for (uint32_t p = 1; p <= model.phoneme_count(); ++p)
        scorer_phoneme_[p] = scorer.phoneme_id(model.phoneme(uint8_t(p)));
}

bool Judge::guess(std::string_view spelling, std::string& out, bool* overruled) {
    out.clear();
    if (overruled) *overruled = false;
    if (!decoder_.letter_ids(spelling, letters_) ||
        !decoder_.candidates(letters_, scorer_.candidates(), candidates_))
        return false;
    size_t chosen = 0;
    if (worth_judging(candidates_, scorer_.margin())) {
        scorer_letters_.clear();
        bool readable = true;
        for (unsigned char byte : spelling) {
            if (byte >= 'a' && byte <= 'z') byte = byte - 'a' + 'A';
            const uint8_t id = scorer_.letter_id(byte);
            readable = readable && id != 0;
            scorer_letters_.push_back(id);
        }
        if (readable) {
            scorer_.frames(scorer_letters_, frames_);
            scorer_.probabilities(frames_, probabilities_);
            model_costs_.clear();
            judge_costs_.clear();
            lengths_.clear();
            for (const Decoder::Scored& c : candidates_) {
                labels_.clear();
                bool known = true;
                for (uint8_t p : c.phonemes) {
                    known = known && scorer_phoneme_[p] != 0;
                    labels_.push_back(scorer_phoneme_[p]);
                }
                model_costs_.push_back(c.cost);
                lengths_.push_back(uint32_t(c.phonemes.size()));
                judge_costs_.push_back(
                    known ? Scorer::ctc_cost(probabilities_, scorer_.phoneme_count() + 1, labels_)
                          : std::numeric_limits<double>::infinity());
            }
            chosen = choose_candidate(
                model_costs_, judge_costs_, lengths_,
                {scorer_.ngram_weight(), scorer_.judge_weight(), scorer_.length_weight()});
        }
    }
    const std::vector<uint8_t>& phonemes = candidates_[chosen].phonemes;
    if (phonemes.empty()) return false;
    for (uint8_t p : phonemes) {
        if (!out.empty()) out += ' ';
        out += decoder_.model().phoneme(p);
    }
    if (overruled) *overruled = chosen != 0;
    return true;
}

}  // namespace g2p
