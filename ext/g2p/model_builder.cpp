/*
 * Turns the sorted gram tables into numbered states and arcs, with costs as integers. One pass
 * numbers the histories, a second writes the arcs of each state in that numbering, and a third
 * checks that the two orders agree, since arc targets are not stored. Backoff costs are gathered
 * unquantised along the way and become codes only at the end, once the codebook has been fitted to
 * all of them.
 */
#include "model_builder.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace g2p {

namespace {

using History = std::vector<Token>;

// A log10 of -0.30103 becomes 301; a backoff weight above one gives a negative cost. Clamping
// comes before the cast because converting an out-of-range double to an integer is undefined.
int32_t cost_of(double log10_value) {
    const double cost = std::round(-log10_value * kCostScale);
    return int32_t(std::clamp(cost, -1.0e8, 1.0e8));
}

}  // namespace

std::array<int32_t, 256> make_codebook(std::vector<int32_t> values) {
    std::array<int32_t, 256> codebook{};
    if (values.empty()) return codebook;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    for (size_t level = 0; level < 256; ++level) {
        // With 1000 values, level 0 averages indices 0 to 2 and level 1 indices 3 to 6. With fewer
        // than 256 values some ranges are empty, and such a level copies the value at its
        // position, so the codebook still ascends.
        const size_t first = n * level / 256, last = n * (level + 1) / 256;
        if (last <= first) {
            codebook[level] = values[std::min(first, n - 1)];
            continue;
        }
        double sum = 0;
        for (size_t i = first; i < last; ++i) sum += values[i];
        codebook[level] = int32_t(std::lround(sum / double(last - first)));
    }
    // A few rounds of Lloyd's algorithm: each level moves to the mean of the values nearest it.
    for (int round = 0; round < 8; ++round) {
        std::array<double, 256> sum{};
        std::array<size_t, 256> count{};
        for (int32_t v : values) {
            const uint8_t code = nearest_code(codebook, v);
            sum[code] += v;
            ++count[code];
        }
        // A level that no value chose keeps its old cost, which also avoids dividing by zero.
        for (size_t level = 0; level < 256; ++level)
            if (count[level] > 0)
                codebook[level] = int32_t(std::lround(sum[level] / double(count[level])));
        // nearest_code searches by bisection, so the levels must ascend again before the next
        // round and on return.
        std::sort(codebook.begin(), codebook.end());
    }
    return codebook;
}

uint8_t nearest_code(const std::array<int32_t, 256>& codebook, int32_t value) {
    // Needs an ascending codebook. Between levels 10 and 20, value 15 is 5 from both and takes the
    // lower, while 16 takes the upper; values beyond either end take the end level.
    const auto above = std::lower_bound(codebook.begin(), codebook.end(), value);
    if (above == codebook.begin()) return 0;
    if (above == codebook.end()) return 255;
    const auto below = above - 1;
    return uint8_t((int64_t(value) - *below <= int64_t(*above) - value ? below : above) -
                   codebook.begin());
}

// contents.graphones must be filled beforehand, as tokens are checked against its size.
void build_automaton(const NgramModel& ngram, ModelContents& contents) {
    const int order = ngram.order;
    if (order < 2 || ngram.grams.size() != size_t(order))
        throw ModelError("guessing model: order below 2");

    // States in order of history length, then tokens; the start of the word (the begin token,
    // the largest) is the last history of length one.
    std::map<History, uint32_t> state_of;
    std::vector<History> histories;
    state_of[{}] = 0;
    histories.push_back({});
    for (int k = 1; k < order; ++k) {
        // grams[k] holds grams of k + 1 tokens, so their first k tokens are the histories that
        // something continues.
        const std::vector<NgramEntry>& longer = ngram.grams[k];
        for (size_t i = 0; i < longer.size(); ++i) {
            History h(longer[i].tokens.begin(), longer[i].tokens.begin() + k);
            // Sorting puts equal prefixes side by side, so comparing with the previous gram is
            // enough: (3,5), (3,9), (4,2) give histories (3) and (4).
            if (i > 0 && std::equal(h.begin(), h.end(), longer[i - 1].tokens.begin())) continue;
            state_of.emplace(h, uint32_t(histories.size()));
            histories.push_back(std::move(h));
        }
    }
    const auto start = state_of.find(History{ngram.begin_token});
    if (start == state_of.end())
        throw ModelError("guessing model: nothing follows the start of a word");
    contents.start_state = start->second;

    contents.order = uint32_t(order);
    contents.first_arc.clear();
    contents.backoff_code.clear();
    contents.arc_graphone.clear();
    contents.arc_cost.clear();
    contents.arc_internal.clear();
    std::vector<int32_t> backoff_costs;
    for (uint32_t s = 0; s < histories.size(); ++s) {
        const History& h = histories[s];
        const size_t k = h.size();
        contents.first_arc.push_back(uint32_t(contents.arc_graphone.size()));
        // The empty history has nothing to back off to, so its cost is 0.
        const NgramEntry* self = k > 0 ? ngram.find(h.data(), int(k)) : nullptr;
        backoff_costs.push_back(self ? cost_of(self->log_backoff) : 0);

        const std::vector<NgramEntry>& grams = ngram.grams[k];
        NgramEntry probe;
        std::copy(h.begin(), h.end(), probe.tokens.begin());
        auto it = std::lower_bound(
            grams.begin(), grams.end(), probe,
            [](const NgramEntry& a, const NgramEntry& b) { return a.tokens < b.tokens; });
        // Grams that begin with h form one run in sorted order, so the arcs come out sorted by
        // graphone.
        for (; it != grams.end() && std::equal(h.begin(), h.end(), it->tokens.begin()); ++it) {
            const Token token = it->tokens[k];
            // The begin mark has a unigram entry but is never predicted, so it gets no arc.
            if (token == ngram.begin_token) continue;
            if (token >= contents.graphones.size())
                throw ModelError("guessing model: token without graphone");
            History next = h;
            next.push_back(token);
            contents.arc_graphone.push_back(token);
            // Histories of order - 1 tokens have no internal arcs, because no state is longer than
            // that.
            contents.arc_internal.push_back(state_of.count(next) != 0);
            // Arc costs are stored in 16 bits: a log_prob of -99 would cost 99000 and is stored as
            // 65535.
            contents.arc_cost.push_back(uint16_t(std::clamp(cost_of(it->log_prob), 0, 0xFFFF)));
        }
    }
    contents.first_arc.push_back(uint32_t(contents.arc_graphone.size()));

    // The internal arcs, in order, must lead to the states in order: what lets the decoder
    // find a state from its arc without a stored pointer.
    uint32_t expected = 1;
    for (uint32_t s = 0; s < histories.size(); ++s) {
        for (uint32_t a = contents.first_arc[s]; a < contents.first_arc[s + 1]; ++a) {
            if (!contents.arc_internal[a]) continue;
            // No arc leads to the start state, so its number is passed over: with start state 40,
            // the internal arc after the one to 39 leads to 41, as Model::arc_target computes.
            if (expected == contents.start_state) ++expected;
            History next = histories[s];
            next.push_back(contents.arc_graphone[a]);
            if (state_of.at(next) != expected)
                throw ModelError("guessing model: states out of arc order");
            ++expected;
        }
    }

    contents.backoff_costs = make_codebook(backoff_costs);
    for (int32_t cost : backoff_costs)
        contents.backoff_code.push_back(nearest_code(contents.backoff_costs, cost));
}

}  // namespace g2p
