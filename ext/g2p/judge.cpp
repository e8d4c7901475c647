/*
 * Chooses a pronunciation for each spelling by letting a second opinion reweigh the decoder's
 * candidates. guess() is a batch of one handed to guess_many(), which works in passes: it gathers
 * candidates and picks out the close calls, makes the scorer's frames for those in groups, scores
 * their candidates, and then writes out the results. Words that skip the scoring keep index 0 in
 * chosen_, the decoder's first candidate. The scratch vectors are members reused from call to
 * call, so calls on one Judge must not overlap.
 */
#include "judge.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace g2p {

// With weights 1, 1 and 0, model costs 2000 and 2300 (thousandths of log10) become about 4.61 and
// 5.30; judge costs 5.0 and 3.0 make the sums 9.61 and 8.30, so index 1 wins. Empty input also
// returns 0, so the caller must check for candidates before indexing.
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
        // The strict comparison keeps the earlier of two equals, and an infinite score cannot
        // replace the initial best of 0.
        if (score < best_score) {
            best = k;
            best_score = score;
        }
    }
    return best;
}

// Relies on the cheapest candidate standing first. With a margin of 500, costs 2000 and 2400 are
// judged, 2000 and 2600 are not.
bool worth_judging(std::span<const Decoder::Scored> candidates, float margin) {
    return candidates.size() > 1 &&
           double(candidates[1].cost - candidates[0].cost) <= double(margin);
}

// The two sides number phonemes independently, so ids are matched through their symbols.
Judge::Judge(Decoder& decoder, Scorer& scorer) : decoder_(decoder), scorer_(scorer) {
    const Model& model = decoder.model();
    scorer_phoneme_.assign(model.phoneme_count() + 1, 0);
    for (uint32_t p = 1; p <= model.phoneme_count(); ++p)
        scorer_phoneme_[p] = scorer.phoneme_id(model.phoneme(uint8_t(p)));
}

bool Judge::guess(std::string_view spelling, std::string& out, bool* overruled) {
    bool found = false;
    guess_many({&spelling, 1}, {&out, 1}, {&found, 1},
               overruled ? std::span(overruled, 1) : std::span<bool>());
    return found;
}

void Judge::guess_many(std::span<const std::string_view> spellings, std::span<std::string> outs,
                       std::span<bool> found, std::span<bool> overruled) {
    const size_t count = spellings.size();
    // These grow but do not shrink, which keeps the inner buffers; entries from count on are
    // leftovers of larger batches and must not be read.
    if (candidates_.size() < count) candidates_.resize(count);
    if (scorer_letters_.size() < count) scorer_letters_.resize(count);
    chosen_.assign(count, 0);
    judged_.clear();
    for (size_t k = 0; k < count; ++k) {
        outs[k].clear();
        found[k] = false;
        if (!overruled.empty()) overruled[k] = false;
        std::vector<Decoder::Scored>& candidates = candidates_[k];
        if (!decoder_.letter_ids(spellings[k], letters_) ||
            !decoder_.candidates(letters_, scorer_.candidates(), candidates)) {
            // An earlier batch may have left a list here, and the last pass takes an empty list to
            // mean nothing was found.
            candidates.clear();
            continue;
        }
        if (!worth_judging(candidates, scorer_.margin())) continue;
        std::vector<uint8_t>& letters = scorer_letters_[k];
        letters.clear();
        // The scorer has its own alphabet. A word with a letter it lacks stays out of judged_, so
        // the zero ids pushed here go unused.
        bool readable = true;
        for (unsigned char byte : spellings[k]) {
            if (byte >= 'a' && byte <= 'z') byte = byte - 'a' + 'A';
            const uint8_t id = scorer_.letter_id(byte);
            readable = readable && id != 0;
            letters.push_back(id);
        }
        if (readable) judged_.push_back(k);
    }
    // The judged words' frames (frames_[j] for the j-th of them) made together, in groups small
    // enough for the buffers to stay in a core's cache.
    if (frames_.size() < judged_.size()) frames_.resize(judged_.size());
    constexpr size_t kGroupRows = 128;
    for (size_t first = 0; first < judged_.size();) {
        size_t last = first, rows = 0;
        group_letters_.clear();
        // Three words of 60 letters form one group: the third is added at 120 rows, below the
        // limit, so a group may overshoot by its last word.
        while (last < judged_.size() && (last == first || rows < kGroupRows)) {
            rows += scorer_letters_[judged_[last]].size();
            group_letters_.push_back(scorer_letters_[judged_[last]]);
            ++last;
        }
        scorer_.frames_many(group_letters_, std::span(frames_).subspan(first, last - first));
        first = last;
    }
    for (size_t j = 0; j < judged_.size(); ++j) {
        const size_t k = judged_[j];
        scorer_.probabilities(frames_[j], probabilities_);
        model_costs_.clear();
        judge_costs_.clear();
        lengths_.clear();
        for (const Decoder::Scored& c : candidates_[k]) {
            labels_.clear();
            // One phoneme unknown to the scorer makes the whole candidate infinitely costly, since
            // its labels cannot be scored.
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
        chosen_[k] = choose_candidate(
            model_costs_, judge_costs_, lengths_,
            {scorer_.ngram_weight(), scorer_.judge_weight(), scorer_.length_weight()});
    }
    for (size_t k = 0; k < count; ++k) {
        if (candidates_[k].empty()) continue;
        const std::vector<uint8_t>& phonemes = candidates_[k][chosen_[k]].phonemes;
        // A winning candidate without phonemes counts as not found, and its output stays empty.
        if (phonemes.empty()) continue;
        for (uint8_t p : phonemes) {
            if (!outs[k].empty()) outs[k] += ' ';
            outs[k] += decoder_.model().phoneme(p);
        }
        found[k] = true;
        if (!overruled.empty()) overruled[k] = chosen_[k] != 0;
    }
}

}  // namespace g2p
