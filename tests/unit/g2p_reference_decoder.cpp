#include "g2p_reference_decoder.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace g2p_test {

using g2p::Graphone;

namespace {

constexpr uint32_t kNoHypothesis = std::numeric_limits<uint32_t>::max();
constexpr int64_t kUnreachable = std::numeric_limits<int64_t>::max();

}  // namespace

void ReferenceDecoder::PendingIndex::clear() {
    if (entries_.size() != kInitialSize) {
        entries_.assign(kInitialSize, Entry{kEmpty, kEmpty});
    } else {
        for (uint32_t i : filled_) entries_[i] = Entry{kEmpty, kEmpty};
    }
    filled_.clear();
    used_ = 0;
}

uint32_t& ReferenceDecoder::PendingIndex::slot(uint32_t key) {
    if ((used_ + 1) * 2 > entries_.size()) grow();
    const size_t mask = entries_.size() - 1;
    for (size_t i = (key * 0x9E3779B1u) & mask;; i = (i + 1) & mask) {
        Entry& e = entries_[i];
        if (e.key == kEmpty) {
            ++used_;
            filled_.push_back(uint32_t(i));
            e.key = key;
            return e.index;
        }
        if (e.key == key) return e.index;
    }
}

void ReferenceDecoder::PendingIndex::grow() {
    std::vector<Entry> old = std::move(entries_);
    entries_.assign(std::max(old.size() * 2, kInitialSize), Entry{kEmpty, kEmpty});
    filled_.clear();
    used_ = 0;
    for (const Entry& e : old)
        if (e.key != kEmpty) slot(e.key) = e.index;
}

ReferenceDecoder::ReferenceDecoder(const Model& model, DecoderOptions options)
    : model_(model), options_(options), chain_stride_(model.order()) {
    if (options_.beam < 1 || options_.threshold < 0)
        throw std::invalid_argument("decoder beam must be at least 1, its threshold not negative");
}

// 2 stands for "too many"; without the rule every hypothesis counts 0.
uint8_t ReferenceDecoder::stresses_after(const Hypothesis& h, uint16_t graphone) const {
    if (!options_.one_primary_stress) return 0;
    return uint8_t(std::min(h.stresses + model_.primary_stresses(graphone), 2));
}

// Keeps the cheaper of two hypotheses that reach the same state at the same position.
void ReferenceDecoder::propose(size_t position, const Hypothesis& h) {
    if (h.stresses > 1) return;
    int32_t& best = best_cost_[position];
    if (h.cost > best + options_.threshold) return;
    best = std::min(best, h.cost);
    uint32_t& slot = index_[position % 3].slot(h.state * 2 + h.stresses);
    std::vector<Hypothesis>& pending = pending_[position];
    if (slot == PendingIndex::kEmpty) {
        slot = uint32_t(pending.size());
        pending.push_back(h);
    } else if (h.cost < pending[slot].cost) {
        pending[slot] = h;
    }
}

// The backoff chain of a settled hypothesis: its state, then each shorter end of its
// history that is a state, down to the empty history. They are the states the graphone
// leads to from the rest of the chain it was scored in.
void ReferenceDecoder::make_chain(size_t index) {
    const Hypothesis& h = hypotheses_[index];
    uint32_t* chain = chains_.data() + index * chain_stride_;
    size_t length = 0;
    chain[length++] = h.state;
    if (h.from != kNoHypothesis) {
        const uint32_t* parent = chains_.data() + size_t(h.from) * chain_stride_;
        for (size_t i = size_t(h.level) + 1; i < chain_lengths_[h.from] && length < chain_stride_;
             ++i) {
            const uint32_t a = model_.find_arc(parent[i], h.graphone);
            if (a == model_.arcs_end(parent[i]) || !model_.arc_internal(a)) continue;
            const uint32_t t = model_.arc_target(a);
            if (t != chain[length - 1]) chain[length++] = t;
        }
    }
    if (chain[length - 1] != 0) {
        if (length == chain_stride_) --length;  // only a damaged model gets here
        chain[length++] = 0;
    }
    chain_lengths_[index] = uint8_t(length);
}

// The beam's worth of the cheapest states of a position become its settled hypotheses.
void ReferenceDecoder::settle(size_t position) {
    std::vector<Hypothesis>& pending = pending_[position];
    auto cheaper = [](const Hypothesis& a, const Hypothesis& b) {
        if (a.cost != b.cost) return a.cost < b.cost;
        return a.state != b.state ? a.state < b.state : a.stresses < b.stresses;
    };
    const size_t keep = std::min(pending.size(), size_t(options_.beam));
    if (keep < pending.size())
        std::nth_element(pending.begin(), pending.begin() + keep, pending.end(), cheaper);
    std::sort(pending.begin(), pending.begin() + keep, cheaper);
    const size_t first = hypotheses_.size();
    settled_[position] = {first, first + keep};
    hypotheses_.insert(hypotheses_.end(), pending.begin(), pending.begin() + keep);
    chains_.resize(hypotheses_.size() * chain_stride_);
    chain_lengths_.resize(hypotheses_.size());
    for (size_t i = first; i < first + keep; ++i) make_chain(i);
    pending.clear();
    index_[position % 3].clear();  // for position + 3
}

// Every graphone that spells the letters at `position` (one letter or two), from every
// settled hypothesis there. A graphone a state lacks is scored by the states it backs off
// to; at the empty history, whose next state depends on the graphone alone, each graphone
// is proposed once, from the cheapest hypothesis that has not scored it higher up.
void ReferenceDecoder::extend(size_t position, std::span<const uint8_t> letters) {
    const uint8_t first = letters[position];
    const uint8_t second = position + 1 < letters.size() ? letters[position + 1] : 0;
    const std::pair<uint32_t, uint32_t> spans[2] = {
        model_.graphones_spelt(first, 0),
        second ? model_.graphones_spelt(first, second) : std::pair<uint32_t, uint32_t>{0, 0}};
    // Each graphone of the two spans has a bit: the first span's, then the second's.
    const uint32_t span_offset[2] = {0, spans[0].second - spans[0].first};
    const size_t bits = span_offset[1] + (spans[1].second - spans[1].first);
    scored_words_ = (bits + 63) / 64;
    candidate_at_.resize(bits);

    const auto [begin_hyp, end_hyp] = settled_[position];
    scored_.assign((end_hyp - begin_hyp) * scored_words_, 0);
    root_cost_.clear();
    // The states are scattered over the model: ask for them all before they are needed.
    for (size_t i = begin_hyp; i < end_hyp; ++i)
        for (size_t level = 0; level + 1 < chain_lengths_[i]; ++level)
            model_.prefetch_state(chains_[i * chain_stride_ + level]);
    for (size_t i = begin_hyp; i < end_hyp; ++i) {
        if (i + 1 < end_hyp)
            for (size_t level = 0; level + 1 < chain_lengths_[i + 1]; ++level)
                model_.prefetch_arcs(chains_[(i + 1) * chain_stride_ + level]);
        const Hypothesis h = hypotheses_[i];
        uint64_t* scored = scored_.data() + (i - begin_hyp) * scored_words_;
        const uint32_t* chain = chains_.data() + i * chain_stride_;
        const size_t chain_length = chain_lengths_[i];
        candidates_.clear();
        int64_t cost = h.cost;
        for (size_t level = 0; level + 1 < chain_length; ++level) {
            const uint32_t state = chain[level];
            const uint32_t arcs_end = model_.arcs_end(state);
            for (int length = 1; length <= 2; ++length) {
                const auto [lo, hi] = spans[length - 1];
                if (lo == hi) continue;
                for (uint32_t a = model_.lower_bound_arc(state, lo); a < arcs_end; ++a) {
                    const uint16_t g = model_.arc_graphone(a);
                    if (g >= hi) break;
                    const uint32_t bit = span_offset[length - 1] + (g - lo);
                    const bool internal = model_.arc_internal(a);
                    if (scored[bit / 64] & (uint64_t(1) << (bit % 64))) {
                        // Scored higher up; the longest end of the history that is a state
                        // may still turn up here.
                        Candidate& c = candidates_[candidate_at_[bit]];
                        if (c.internal_arc == kUnresolved && internal) c.internal_arc = a;
                        continue;
                    }
                    scored[bit / 64] |= uint64_t(1) << (bit % 64);
                    candidate_at_[bit] = uint32_t(candidates_.size());
                    candidates_.push_back(Candidate{bit, g, uint8_t(level),
                                                    int32_t(cost + model_.arc_cost(a)),
                                                    internal ? a : kUnresolved});
                }
            }
            cost += model_.backoff_cost(state);
        }
        for (const Candidate& c : candidates_) {
            const size_t to = position + (c.bit < span_offset[1] ? 1 : 2);
            if (!worth_proposing(to, c.cost)) continue;
            // Else the graphone's own history, if it is a state, at the empty history.
            const uint32_t internal =
                c.internal_arc != kUnresolved || !model_.arc_internal(c.graphone) ? c.internal_arc
                                                                                  : c.graphone;
            propose(to, Hypothesis{target(internal), c.cost, uint32_t(i), c.graphone,
                                   stresses_after(h, c.graphone), c.level});
        }
        root_cost_.push_back({cost, uint32_t(i - begin_hyp)});
    }
    std::sort(root_cost_.begin(), root_cost_.end());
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
            const uint32_t next = target(model_.arc_internal(g) ? g : kUnresolved);
            // The cheapest way to each count of primary stresses after the graphone that some
            // hypothesis can reach.
            const uint8_t adds = options_.one_primary_stress ? model_.primary_stresses(g) : 0;
            bool done[2] = {adds > 0 || !present[0], adds > 0 ? !present[0] : !present[1]};
            for (const auto& [cost, k] : root_cost_) {
                if (done[0] && done[1]) break;
                const Hypothesis& h = hypotheses_[begin_hyp + k];
                const uint8_t stresses = stresses_after(h, uint16_t(g));
                if (stresses > 1 || done[stresses]) continue;
                if (scored_[k * scored_words_ + bit / 64] & (uint64_t(1) << (bit % 64))) continue;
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
int64_t ReferenceDecoder::end_cost(size_t index) const {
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

bool ReferenceDecoder::decode(std::span<const uint8_t> letters, std::vector<uint8_t>& phonemes,
                              int64_t* cost_out) {
    phonemes.clear();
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

    for (uint32_t i = best; hypotheses_[i].from != kNoHypothesis; i = hypotheses_[i].from) {
        const Graphone g = model_.graphone(hypotheses_[i].graphone);
        for (int k = 1; k >= 0; --k)
            if (g.phonemes[k] != 0) phonemes.push_back(g.phonemes[k]);
    }
    std::reverse(phonemes.begin(), phonemes.end());
    return true;
}

bool ReferenceDecoder::guess(std::string_view spelling, std::string& out) {
    out.clear();
    if (spelling.empty() || spelling.size() > kMaxLetters) return false;
    letter_buffer_.clear();
    for (unsigned char byte : spelling) {
        if (byte >= 'a' && byte <= 'z') byte = byte - 'a' + 'A';
        const uint8_t id = model_.letter_id(byte);
        if (id == 0) return false;
        letter_buffer_.push_back(id);
    }
    if (!decode(letter_buffer_, phoneme_buffer_) || phoneme_buffer_.empty()) return false;
    for (uint8_t p : phoneme_buffer_) {
        if (!out.empty()) out += ' ';
        out += model_.phoneme(p);
    }
    return true;
}

}  // namespace g2p_test
