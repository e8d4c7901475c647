// The guessing decoder as first written, for the tests of the one the guesser uses: the same
// beam search, proposing the same hypotheses in the same order, but plainly, each backoff
// chain built by searching the states afresh and every candidate kept until it is proposed.
// The fast decoder must find exactly what this one finds, guess for guess and cost for cost.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decoder.h"
#include "model.h"

namespace g2p_test {

using g2p::DecoderOptions;
using g2p::Model;

class ReferenceDecoder {
  public:
    explicit ReferenceDecoder(const Model& model, DecoderOptions options = {});

    // The phoneme ids of the best pronunciation of `letters` (letter ids of the model), or
    // false when the model has no way to spell them. `cost`, when given, receives the cost of
    // the pronunciation's graphones and the end of the word.
    bool decode(std::span<const uint8_t> letters, std::vector<uint8_t>& phonemes,
                int64_t* cost = nullptr);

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
    // hypothesis that holds it, for one position; small enough to stay in the cache.
    class PendingIndex {
      public:
        void clear();
        // The slot for `key`: its index, or kEmpty for a new key (then filled by the caller).
        uint32_t& slot(uint32_t key);
        static constexpr uint32_t kEmpty = 0xFFFFFFFF;

      private:
        struct Entry {
            uint32_t key;  // kEmpty when free (no key is: states are far fewer)
            uint32_t index;
        };
        static constexpr size_t kInitialSize = 1024;
        void grow();
        std::vector<Entry> entries_;
        std::vector<uint32_t> filled_;  // where entries are, so clearing touches only them
        size_t used_ = 0;
    };

    // A graphone one hypothesis scores at a position, before it is proposed.
    struct Candidate {
        uint32_t bit;  // its place among the graphones spelling the letters there
        uint16_t graphone;
        uint8_t level;
        int32_t cost;
        uint32_t internal_arc;  // the first internal arc for it, kUnresolved until seen
    };
    static constexpr uint32_t kUnresolved = 0xFFFFFFFF;

    uint8_t stresses_after(const Hypothesis& h, uint16_t graphone) const;
    // Where a graphone's internal arc leads, or the empty history when it has none.
    uint32_t target(uint32_t internal_arc) const {
        return internal_arc == kUnresolved ? 0 : model_.arc_target(internal_arc);
    }
    bool worth_proposing(size_t position, int32_t cost) const {
        return cost <= best_cost_[position] + options_.threshold;
    }
    void propose(size_t position, const Hypothesis& h);
    void settle(size_t position);
    void make_chain(size_t index);
    void extend(size_t position, std::span<const uint8_t> letters);
    int64_t end_cost(size_t index) const;

    const Model& model_;
    DecoderOptions options_;
    size_t chain_stride_;                 // model order: the longest chain
    std::vector<Hypothesis> hypotheses_;  // every settled hypothesis
    std::vector<uint32_t> chains_;        // backoff chain of each, by stride
    std::vector<uint8_t> chain_lengths_;
    std::vector<std::vector<Hypothesis>> pending_;    // by position, one per key
    std::vector<std::pair<size_t, size_t>> settled_;  // by position: range in hypotheses_
    PendingIndex index_[3];                           // by position modulo 3
    std::vector<int32_t> best_cost_;                  // by position: cheapest proposal so far
    // For extending one position: which of the graphones spelling the letters there each
    // hypothesis has scored above the empty history (a bit set of `scored_words_` words per
    // hypothesis), and the cost at which it reaches that history.
    std::vector<uint64_t> scored_;
    size_t scored_words_ = 0;
    std::vector<Candidate> candidates_;
    std::vector<uint32_t> candidate_at_;  // bit -> index in candidates_
    std::vector<std::pair<int64_t, uint32_t>> root_cost_;
    std::vector<uint8_t> letter_buffer_;
    std::vector<uint8_t> phoneme_buffer_;
};

}  // namespace g2p_test
