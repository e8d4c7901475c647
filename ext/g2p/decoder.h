// Finds the most probable graphone sequence of a spelling under a model: a Viterbi search over
// (letters consumed, model state, primary stress placed or not), where the same of these
// reached twice is kept once, pruned to a beam of the best at each position.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model.h"

namespace g2p {

struct DecoderOptions {
    int beam = 32;  // hypotheses kept at each letter position
    // Proposals costlier than the best one at their position by more than this (in the
    // model's cost units) are dropped at once.
    int32_t threshold = 3500;
    // A word carries one primary stress: no guess gets a second one, and one without any is
    // taken only when no guess with one is found.
    bool one_primary_stress = true;
};

class Decoder {
  public:
    explicit Decoder(const Model& model, DecoderOptions options = {});

    // The phoneme ids of the best pronunciation of `letters` (letter ids of the model), or
    // false when the model has no way to spell them. `cost`, when given, receives the cost of
    // the pronunciation's graphones and the end of the word.
    bool decode(std::span<const uint8_t> letters, std::vector<uint8_t>& phonemes,
                int64_t* cost = nullptr);

    // A pronunciation the search ends with, and the cost of its graphones and the end of the
    // word.
    struct Scored {
        std::vector<uint8_t> phonemes;
        int64_t cost;
    };
    // Up to `count` different pronunciations among the search's endings, cheapest first (the
    // first is the one `decode` gives): those with a primary stress when there are any.
    // False when the model has no way to spell the letters.
    bool candidates(std::span<const uint8_t> letters, size_t count, std::vector<Scored>& out);

    // The letter ids of a spelling, or false when it is empty, longer than kMaxLetters or
    // holds a byte the model has no letter for. Letters a to z count as A to Z.
    bool letter_ids(std::string_view spelling, std::vector<uint8_t>& letters) const;

    const Model& model() const { return model_; }

    // The best pronunciation of a spelling as phoneme symbols joined by blanks, or false when
    // the spelling is empty, longer than kMaxLetters, holds a byte the model has no letter
    // for, or comes out silent. Letters a to z count as A to Z.
    bool guess(std::string_view spelling, std::string& phonemes);

    static constexpr size_t kMaxLetters = 128;

  private:
    struct Hypothesis {
        uint32_t state;
        int32_t cost;
        uint32_t from;      // index of the hypothesis it extends, in `hypotheses_`
        uint16_t graphone;  // the graphone that led here
        uint8_t stresses;   // primary stresses so far, 0 or 1 (2 is one too many)
        uint8_t level;      // where in the backoff chain of `from` the graphone was scored
    };

    // An open-addressing table from (state, stresses) to the index of the pending
    // hypothesis that holds it, for one position; small enough to stay in the cache. Each
    // entry is tagged with the round of use it belongs to, so that emptying the table is
    // starting a new round.
    class PendingIndex {
      public:
        PendingIndex() { wipe(); }
        void clear() {
            used_ = 0;
            if (++round_ == kRounds) wipe();
        }
        // The slot for `key` (below kKeyLimit): its index, or kEmpty for a new key (then filled
        // by the caller).
        uint32_t& slot(uint32_t key) {
            if (used_ == grow_at_) grow();
            const uint32_t tagged = key | round_ << kKeyBits;
            for (uint32_t i = (key * 0x9E3779B1u) & mask_;; i = (i + 1) & mask_) {
                Entry& e = entries_[i];
                if (e.key == tagged) return e.index;
                if (e.key >> kKeyBits != round_) {
                    ++used_;
                    e.key = tagged;
                    e.index = kEmpty;
                    return e.index;
                }
            }
        }
        static constexpr uint32_t kEmpty = 0xFFFFFFFF;
        static constexpr uint32_t kKeyBits = 27;
        static constexpr uint32_t kKeyLimit = 1u << kKeyBits;

      private:
        struct Entry {
            uint32_t key;  // the key, tagged with its round
            uint32_t index;
        };
        static constexpr size_t kInitialSize = 1024;
        static constexpr uint32_t kRounds = 1u << (32 - kKeyBits);
        void wipe();
        void grow();
        std::vector<Entry> entries_;
        uint32_t mask_ = 0;     // entries_.size() - 1
        uint32_t grow_at_ = 0;  // entries in use that fill half the table
        uint32_t used_ = 0;
        uint32_t round_ = 1;  // round 0 marks the entries never used since the last wipe
    };

    // A graphone one hypothesis scores at a position, before it is proposed. No field is a
    // byte, so that storing one does not make the compiler reload everything else.
    struct Candidate {
        uint32_t to;  // the position after its letters
        uint32_t graphone;
        uint32_t level;
        int32_t cost;
        uint32_t arc;  // the arc it is scored by
    };
    static constexpr uint32_t kUnresolved = 0xFFFFFFFF;

    bool worth_proposing(size_t position, int32_t cost) const {
        return cost <= best_cost_[position] + options_.threshold;
    }
    void propose(size_t position, const Hypothesis& h);
    // Proposes one that is known to pass the threshold and the stress rule.
    void keep(size_t position, const Hypothesis& h);
    void settle(size_t position);
    void make_chain(size_t index);
    uint32_t next_state(size_t index, const Candidate& c) const;
    // The arc of `graphone` among those a settled hypothesis's chain level spans, or
    // kUnresolved.
    uint32_t span_arc(size_t index, size_t level, uint32_t graphone, int span) const;
    void extend(size_t position, std::span<const uint8_t> letters);
    int64_t end_cost(size_t index) const;
    // Runs the search over valid letters; the endings are then the settled hypotheses at
    // the last position.
    bool search(std::span<const uint8_t> letters);
    void phonemes_of(uint32_t index, std::vector<uint8_t>& phonemes) const;
    std::vector<std::pair<int64_t, uint32_t>> endings_;

    const Model& model_;
    DecoderOptions options_;
    std::vector<uint8_t> stresses_added_;  // by graphone: the primary stresses it counts
    // By graphone: the state its arc from the empty history leads to, or the empty history
    // when that arc is not internal.
    std::vector<uint32_t> graphone_state_;
    size_t chain_stride_;                 // model order: the longest chain
    std::vector<Hypothesis> hypotheses_;  // every settled hypothesis
    std::vector<uint32_t> chains_;        // backoff chain of each, by stride
    std::vector<uint8_t> chain_lengths_;
    // For each level of each settled hypothesis's chain but the empty history, the arcs of
    // its state that spell the letters at the hypothesis's position: a range for the
    // graphones of one letter and one for those of two, so that the chains of the next
    // positions are found without searching the states again.
    struct ArcRange {
        uint32_t begin, end;
    };
    std::vector<ArcRange> level_arcs_;
    std::vector<std::vector<Hypothesis>> pending_;    // by position, one per key
    std::vector<std::pair<size_t, size_t>> settled_;  // by position: range in hypotheses_
    // By position modulo kIndexes: proposals reach two positions ahead, and a power of two
    // makes the modulo a mask.
    static constexpr size_t kIndexes = 4;
    PendingIndex index_[kIndexes];
    std::vector<int32_t> best_cost_;  // by position: cheapest proposal so far
    // For extending one position: which of the graphones spelling the letters there each
    // hypothesis has scored above the empty history (a bit set of as many words for each),
    // and the cost at which it reaches that history.
    std::vector<uint64_t> scored_;
    std::vector<uint64_t> barred_;  // by primary stresses so far: the graphones that add too many
    std::vector<Candidate> candidates_;
    std::vector<std::pair<int64_t, uint32_t>> root_cost_;
    std::vector<std::pair<uint64_t, uint32_t>> order_;  // pending hypotheses, cheapest first
    std::vector<uint8_t> letter_buffer_;
    std::vector<uint8_t> phoneme_buffer_;
};

}  // namespace g2p
