#include "decoder.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace g2p {

namespace {

constexpr uint32_t kNoHypothesis = std::numeric_limits<uint32_t>::max();
constexpr int64_t kUnreachable = std::numeric_limits<int64_t>::max();

}  // namespace

void Decoder::PendingIndex::wipe() {
    entries_.assign(kInitialSize, Entry{0, kEmpty});
    mask_ = uint32_t(kInitialSize - 1);
    grow_at_ = uint32_t(kInitialSize / 2);
    round_ = 1;
}

void Decoder::PendingIndex::grow() {
    std::vector<Entry> old = std::move(entries_);
    entries_.assign(old.size() * 2, Entry{0, kEmpty});
    mask_ = uint32_t(entries_.size() - 1);
    grow_at_ = uint32_t(entries_.size() / 2);
    used_ = 0;
    for (const Entry& e : old)
        if (e.key >> kKeyBits == round_) slot(e.key & (kKeyLimit - 1)) = e.index;
}

Decoder::Decoder(const Model& model, DecoderOptions options)
    : model_(model), options_(options), chain_stride_(model.order()) {
    if (options_.beam < 1 || options_.threshold < 0)
        throw std::invalid_argument("decoder beam must be at least 1, its threshold not negative");
    stresses_added_.resize(model.graphone_count());
    graphone_state_.resize(model.graphone_count());
    for (uint32_t g = 0; g < model.graphone_count(); ++g) {
        stresses_added_[g] = options_.one_primary_stress ? model.primary_stresses(g) : 0;
        graphone_state_[g] = model.arc_internal(g) ? model.arc_target(g) : 0;
    }
}

// Keeps the cheaper of two hypotheses that reach the same state at the same position.
[[gnu::always_inline]] inline void Decoder::propose(size_t position, const Hypothesis& h) {
    if (h.stresses > 1 || !worth_proposing(position, h.cost)) return;
    keep(position, h);
}

[[gnu::always_inline]] inline void Decoder::keep(size_t position, const Hypothesis& h) {
    int32_t& best = best_cost_[position];
    best = std::min(best, h.cost);
    uint32_t& slot = index_[position % kIndexes].slot(h.state * 2 + h.stresses);
    std::vector<Hypothesis>& pending = pending_[position];
    if (slot == PendingIndex::kEmpty) {
        slot = uint32_t(pending.size());
        pending.push_back(h);
    } else if (h.cost < pending[slot].cost) {
        pending[slot] = h;
    }
}

inline uint32_t Decoder::span_arc(size_t index, size_t level, uint32_t graphone, int span) const {
    const ArcRange range = level_arcs_[(index * chain_stride_ + level) * 2 + span];
    uint32_t first = range.begin, end = range.end;
    while (end - first > 8) {  // the arcs of the shortest histories are many
        const uint32_t middle = first + (end - first) / 2;
        if (model_.arc_graphone(middle) < graphone)
            first = middle + 1;
        else
            end = middle + 1;
    }
    for (uint32_t a = first; a < end; ++a)
        if (model_.arc_graphone(a) == graphone) return a;
    return kUnresolved;
}

// The state a candidate leads to: where the first internal arc of its graphone, at its level
// or a shorter one of the chain of the hypothesis it extends, leads (the longest end of the
// history and graphone that is a state).
inline uint32_t Decoder::next_state(size_t index, const Candidate& c) const {
    if (model_.arc_internal(c.arc)) return model_.arc_target(c.arc);
    const int span = model_.two_letters(c.graphone) ? 1 : 0;
    const size_t chain_length = chain_lengths_[index];
    for (size_t level = c.level + 1; level + 1 < chain_length; ++level) {
        const uint32_t a = span_arc(index, level, c.graphone, span);
        if (a != kUnresolved && model_.arc_internal(a)) return model_.arc_target(a);
    }
    return graphone_state_[c.graphone];
}

// The backoff chain of a settled hypothesis: its state, then each shorter end of its
// history that is a state, down to the empty history. They are the states the graphone
// leads to from the rest of the chain it was scored in.
[[gnu::always_inline]] inline void Decoder::make_chain(size_t index) {
    const Hypothesis& h = hypotheses_[index];
    uint32_t* chain = chains_.data() + index * chain_stride_;
    size_t length = 0;
    chain[length++] = h.state;
    if (h.from != kNoHypothesis) {
        const int span = model_.two_letters(h.graphone) ? 1 : 0;
        const size_t parent_length = chain_lengths_[h.from];
        size_t i = size_t(h.level) + 1;
        for (; i + 1 < parent_length && length < chain_stride_; ++i) {
            const uint32_t a = span_arc(h.from, i, h.graphone, span);
            if (a == kUnresolved || !model_.arc_internal(a)) continue;
            const uint32_t t = model_.arc_target(a);
            if (t != chain[length - 1]) {
                chain[length++] = t;
                model_.prefetch_state(t);
            }
        }
        if (i + 1 == parent_length && length < chain_stride_) {  // the empty history
            const uint32_t t = graphone_state_[h.graphone];
            if (t != 0 && t != chain[length - 1]) {
                chain[length++] = t;
                model_.prefetch_state(t);
            }
        }
    }
    if (chain[length - 1] != 0) {
        if (length == chain_stride_) --length;  // only a damaged model gets here
        chain[length++] = 0;
    }
    model_.prefetch_state(h.state);
    chain_lengths_[index] = uint8_t(length);
}

// The beam's worth of the cheapest states of a position become its settled hypotheses.
void Decoder::settle(size_t position) {
    std::vector<Hypothesis>& pending = pending_[position];
    // By cost, then state, then stresses: one number, made once for each, and none alike.
    order_.resize(pending.size());
    for (size_t k = 0; k < pending.size(); ++k) {
        const Hypothesis& h = pending[k];
        order_[k] = {
            uint64_t(uint32_t(h.cost) ^ 0x80000000u) << 32 | uint64_t(h.state) << 1 | h.stresses,
            uint32_t(k)};
    }
    auto cheaper = [](const std::pair<uint64_t, uint32_t>& a,
                      const std::pair<uint64_t, uint32_t>& b) { return a.first < b.first; };
    const size_t keep = std::min(pending.size(), size_t(options_.beam));
    if (keep < order_.size())
        std::nth_element(order_.begin(), order_.begin() + keep, order_.end(), cheaper);
    std::sort(order_.begin(), order_.begin() + keep, cheaper);
    const size_t first = hypotheses_.size();
    settled_[position] = {first, first + keep};
    hypotheses_.resize(first + keep);
    for (size_t k = 0; k < keep; ++k) hypotheses_[first + k] = pending[order_[k].second];
    if (chain_lengths_.size() < hypotheses_.size()) {  // they only grow, kept between words
        chain_lengths_.resize(hypotheses_.size() * 2);
        chains_.resize(chain_lengths_.size() * chain_stride_);
        level_arcs_.resize(chain_lengths_.size() * chain_stride_ * 2);
    }
    for (size_t i = first; i < first + keep; ++i) make_chain(i);
    pending.clear();
    index_[position % kIndexes].clear();  // for position + kIndexes
}

// Every graphone that spells the letters at `position` (one letter or two), from every
// settled hypothesis there. A graphone a state lacks is scored by the states it backs off
// to; at the empty history, whose next state depends on the graphone alone, each graphone
// is proposed once, from the cheapest hypothesis that has not scored it higher up.
void Decoder::extend(size_t position, std::span<const uint8_t> letters) {
    const uint8_t first = letters[position];
    const uint8_t second = position + 1 < letters.size() ? letters[position + 1] : 0;
    const std::pair<uint32_t, uint32_t> spans[2] = {
        model_.graphones_spelt(first, 0),
        second ? model_.graphones_spelt(first, second) : std::pair<uint32_t, uint32_t>{0, 0}};
    // Each graphone of the two spans has a bit: the first span's, then the second's.
    const uint32_t span_offset[2] = {0, spans[0].second - spans[0].first};
    const size_t bits = span_offset[1] + (spans[1].second - spans[1].first);
    const uint32_t to_offset = uint32_t(position);
    const bool two_letter_span = spans[1].first != spans[1].second;
    const size_t words = (bits + 63) / 64;  // of each hypothesis's scored set
    // The graphones a hypothesis with no primary stress yet, or with one, may not take: they
    // count as scored from the start, so that reading them costs no more than passing them.
    barred_.assign(2 * words, 0);
    for (int length = 1; length <= 2; ++length) {
        const auto [lo, hi] = spans[length - 1];
        for (uint32_t g = lo; g < hi; ++g) {
            const uint32_t bit = span_offset[length - 1] + (g - lo);
            for (uint32_t stresses = 0; stresses < 2; ++stresses)
                if (stresses + stresses_added_[g] > 1)
                    barred_[stresses * words + bit / 64] |= uint64_t(1) << (bit % 64);
        }
    }

    const auto [begin_hyp, end_hyp] = settled_[position];
    scored_.resize((end_hyp - begin_hyp) * words);
    root_cost_.resize(end_hyp - begin_hyp);
    std::pair<int64_t, uint32_t>* const root_cost = root_cost_.data();
    // At most one candidate for each graphone, from each hypothesis.
    if (candidates_.size() < bits) candidates_.resize(bits);
    Candidate* const candidates = candidates_.data();
    // The states are scattered over the model: ask for all their arcs before any is needed.
    for (size_t i = begin_hyp; i < end_hyp; ++i)
        for (size_t level = 0; level + 1 < chain_lengths_[i]; ++level)
            model_.prefetch_arcs(chains_[i * chain_stride_ + level]);
    for (size_t i = begin_hyp; i < end_hyp; ++i) {
        const Hypothesis h = hypotheses_[i];
        uint64_t* scored = scored_.data() + (i - begin_hyp) * words;
        const uint64_t* barred = barred_.data() + h.stresses * words;
        for (size_t w = 0; w < words; ++w) scored[w] = barred[w];  // mostly one word
        const uint32_t* chain = chains_.data() + i * chain_stride_;
        ArcRange* ranges = level_arcs_.data() + i * chain_stride_ * 2;
        const size_t chain_length = chain_lengths_[i];
        uint32_t count = 0;
        int64_t cost = h.cost;
        // What the proposals check first, as it stands before this hypothesis proposes any:
        // a candidate that fails it now fails it then, and is not kept.
        const int64_t limit[2] = {
            int64_t(best_cost_[position + 1]) + options_.threshold,
            second ? int64_t(best_cost_[position + 2]) + options_.threshold : 0};
        for (size_t level = 0; level + 1 < chain_length; ++level) {
            const uint32_t state = chain[level];
            const uint32_t arcs_end = model_.arcs_end(state);
            // Scores the arcs from `a` on that spell the graphones of one span; returns where
            // they end.
            auto score = [&](int span, uint32_t a) {
                const auto [lo, hi] = spans[span];
                const uint32_t offset = span_offset[span];
                ArcRange& range = ranges[level * 2 + span];
                range.begin = a;
                for (; a < arcs_end; ++a) {
                    const uint32_t g = model_.arc_graphone(a);
                    if (g >= hi) break;
                    const uint32_t bit = offset + (g - lo);
                    const uint64_t mask = uint64_t(1) << (bit % 64);
                    // Scored higher up, or barred by the stress rule.
                    if (scored[bit / 64] & mask) continue;
                    scored[bit / 64] |= mask;
                    const int32_t candidate_cost = int32_t(cost + model_.arc_cost(a));
                    if (candidate_cost > limit[span]) continue;
                    candidates[count++] =
                        Candidate{to_offset + span + 1, g, uint32_t(level), candidate_cost, a};
                }
                range.end = a;
                return a;
            };
            const uint32_t one_letter_end = score(0, model_.lower_bound_letter(state, first));
            // The graphones of one letter come first among those of their letter.
            if (two_letter_span)
                score(1, model_.lower_bound_arc(one_letter_end, arcs_end, spans[1].first));
            cost += model_.backoff_cost(state);
        }
        for (uint32_t k = 0; k < count; ++k) {
            const Candidate& c = candidates[k];
            if (!worth_proposing(c.to, c.cost)) continue;
            // Within the threshold, and the stress rule barred the rest.
            keep(c.to,
                 Hypothesis{next_state(i, c), c.cost, uint32_t(i), uint16_t(c.graphone),
                            uint8_t(h.stresses + stresses_added_[c.graphone]), uint8_t(c.level)});
        }
        // The hypotheses come cheapest first, and backing off seldom reorders them: an
        // insertion keeps the list in order (of cost, then hypothesis) at little expense.
        size_t k = i - begin_hyp;
        for (; k > 0 && root_cost[k - 1].first > cost; --k) root_cost[k] = root_cost[k - 1];
        root_cost[k] = {cost, uint32_t(i - begin_hyp)};
    }
    // Which counts of primary stresses the hypotheses here have.
    bool present[2] = {false, false};
    for (size_t i = begin_hyp; i < end_hyp; ++i)
        present[std::min<uint8_t>(hypotheses_[i].stresses, 1)] = true;

    for (int length = 1; length <= 2; ++length) {
        const auto [lo, hi] = spans[length - 1];
        for (uint32_t g = lo; g < hi; ++g) {
            const uint32_t bit = span_offset[length - 1] + (g - lo);
            const int32_t arc_cost = model_.arc_cost(g);
            if (root_cost_.empty() ||
                !worth_proposing(position + length, int32_t(root_cost_[0].first + arc_cost)))
                continue;
            const uint32_t next = graphone_state_[g];
            // The cheapest way to each count of primary stresses after the graphone that some
            // hypothesis can reach.
            const uint8_t adds = options_.one_primary_stress ? model_.primary_stresses(g) : 0;
            bool done[2] = {adds > 0 || !present[0], adds > 0 ? !present[0] : !present[1]};
            for (const auto& [cost, k] : root_cost_) {
                if (done[0] && done[1]) break;
                // Scored higher up, or barred by the stress rule.
                if (scored_[k * words + bit / 64] & (uint64_t(1) << (bit % 64))) continue;
                const uint8_t stresses = hypotheses_[begin_hyp + k].stresses + stresses_added_[g];
                if (done[stresses]) continue;
                done[stresses] = true;
                propose(
                    position + length,
                    Hypothesis{next, int32_t(cost + arc_cost), uint32_t(begin_hyp + k), uint16_t(g),
                               stresses, uint8_t(chain_lengths_[begin_hyp + k] - 1)});
            }
        }
    }
}

// The cost of ending the word after a settled hypothesis, scored like any graphone.
int64_t Decoder::end_cost(size_t index) const {
    const uint32_t* chain = chains_.data() + index * chain_stride_;
    int64_t cost = 0;
    for (size_t level = 0; level < chain_lengths_[index]; ++level) {
        const uint32_t state = chain[level];
        const uint32_t a = model_.first_arc(state);
        if (a < model_.arcs_end(state) && model_.arc_graphone(a) == 0)
            return cost + model_.arc_cost(a);
        cost += model_.backoff_cost(state);
    }
    return kUnreachable;
}

bool Decoder::search(std::span<const uint8_t> letters) {
    const size_t n = letters.size();
    if (n == 0) return false;
    for (uint8_t l : letters)
        if (l == 0 || l > model_.letter_count()) return false;

    hypotheses_.clear();
    if (pending_.size() < n + 1) pending_.resize(n + 1);
    for (size_t p = 0; p <= n; ++p) pending_[p].clear();
    for (PendingIndex& index : index_) index.clear();
    best_cost_.assign(n + 1, std::numeric_limits<int32_t>::max() - options_.threshold);
    settled_.assign(n + 1, {0, 0});
    propose(0, Hypothesis{model_.start_state(), 0, kNoHypothesis, 0, 0, 0});
    for (size_t position = 0; position < n; ++position) {
        settle(position);
        extend(position, letters);
    }
    settle(n);
    return true;
}

void Decoder::phonemes_of(uint32_t index, std::vector<uint8_t>& phonemes) const {
    phonemes.clear();
    for (uint32_t i = index; hypotheses_[i].from != kNoHypothesis; i = hypotheses_[i].from) {
        const Graphone g = model_.graphone(hypotheses_[i].graphone);
        for (int k = 1; k >= 0; --k)
            if (g.phonemes[k] != 0) phonemes.push_back(g.phonemes[k]);
    }
    std::reverse(phonemes.begin(), phonemes.end());
}

bool Decoder::decode(std::span<const uint8_t> letters, std::vector<uint8_t>& phonemes,
                     int64_t* cost_out) {
    phonemes.clear();
    if (!search(letters)) return false;
    const size_t n = letters.size();

    // The cheapest ending, among those with a primary stress when there are any.
    uint32_t best = kNoHypothesis;
    int64_t best_cost = kUnreachable;
    bool best_stressed = false;
    for (size_t i = settled_[n].first; i < settled_[n].second; ++i) {
        const int64_t end = end_cost(i);
        if (end == kUnreachable) continue;
        const int64_t cost = hypotheses_[i].cost + end;
        const bool stressed = !options_.one_primary_stress || hypotheses_[i].stresses == 1;
        if (best == kNoHypothesis || (stressed && !best_stressed) ||
            (stressed == best_stressed && cost < best_cost)) {
            best = uint32_t(i);
            best_cost = cost;
            best_stressed = stressed;
        }
    }
    if (best == kNoHypothesis) return false;
    if (cost_out) *cost_out = best_cost;
    phonemes_of(best, phonemes);
    return true;
}

bool Decoder::candidates(std::span<const uint8_t> letters, size_t count, std::vector<Scored>& out) {
    out.clear();
    if (!search(letters)) return false;
    const size_t n = letters.size();
    // Endings by cost, then by their place in the beam, as `decode` breaks ties.
    endings_.clear();
    bool any_stressed = false;
    for (size_t i = settled_[n].first; i < settled_[n].second; ++i)
        if (end_cost(i) != kUnreachable && hypotheses_[i].stresses == 1) any_stressed = true;
    for (size_t i = settled_[n].first; i < settled_[n].second; ++i) {
        const int64_t end = end_cost(i);
        if (end == kUnreachable) continue;
        if (options_.one_primary_stress && any_stressed && hypotheses_[i].stresses != 1) continue;
        endings_.push_back({hypotheses_[i].cost + end, uint32_t(i)});
    }
    if (endings_.empty()) return false;
    std::sort(endings_.begin(), endings_.end());
    // Several cuts of the letters can spell the same phonemes: the cheapest stands for them.
    for (const auto& [cost, index] : endings_) {
        if (out.size() == count) break;
        phonemes_of(index, phoneme_buffer_);
        bool seen = false;
        for (const Scored& s : out) seen = seen || s.phonemes == phoneme_buffer_;
        if (!seen) out.push_back({phoneme_buffer_, cost});
    }
    return true;
}

bool Decoder::letter_ids(std::string_view spelling, std::vector<uint8_t>& letters) const {
    letters.clear();
    if (spelling.empty() || spelling.size() > kMaxLetters) return false;
    for (unsigned char byte : spelling) {
        if (byte >= 'a' && byte <= 'z') byte = byte - 'a' + 'A';
        const uint8_t id = model_.letter_id(byte);
        if (id == 0) return false;
        letters.push_back(id);
    }
    return true;
}

bool Decoder::guess(std::string_view spelling, std::string& out) {
    out.clear();
    if (!letter_ids(spelling, letter_buffer_)) return false;
    if (!decode(letter_buffer_, phoneme_buffer_) || phoneme_buffer_.empty()) return false;
    for (uint8_t p : phoneme_buffer_) {
        if (!out.empty()) out += ' ';
        out += model_.phoneme(p);
    }
    return true;
}

}  // namespace g2p
