// The compiled guessing model: graphones and a backoff n-gram automaton over them, packed
// into one byte buffer that is read in place. The trainer writes it; the decoder walks it.
//
// States are histories of graphones. State 0 is the empty history, whose arcs are every
// graphone in id order; the other states come in order of history length, then of their
// graphones, and the start of a word is the last history of length one. Every other state
// is reached by exactly one "internal" arc, from its history without the newest graphone:
// taken in arc order, the internal arcs lead to states 1, 2, 3, ... with the start of the
// word skipped. Any other arc leads to the longest end of its history and graphone that is
// a state, and every state backs off to its history without the oldest graphone; the
// decoder finds both as it goes, so neither is stored.
//
// Layout (little-endian, each section padded to a multiple of 4 bytes):
//   header     "TQGUESS2", then u32: order, letters L, phonemes P, graphones G, states S,
//              arcs A, start state
//   letters    L bytes: the spelling byte of letter ids 1..L
//   phonemes   P names of 8 bytes, NUL-padded: the symbols of phoneme ids 1..P
//   graphones  G records of u8 letter, letter, phoneme, phoneme (0 = none). Graphone 0, all
//              zero, ends the word; the rest are sorted by letters, then phonemes
//   codebook   256 i32 backoff costs
//   states     S + 1 u32: the state's first arc in the low 24 bits, its backoff cost code in
//              the high 8; the last one closes the arcs of the last state
//   arcs       A records of u16 graphone, with bit 15 set when the arc is internal, and u16
//              cost; sorted by graphone within each state
//   ranks      per 64 arcs: u64 internal flags (bit i for arc 64w + i) and u32 internal arcs
//              before them
// Costs are -log10 of a probability or backoff weight, in thousandths; backoff costs, which
// matter less, are coded in 256 levels. Each part of a lookup sits together, so a state or an
// arc costs one cache line.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "graphone.h"

namespace g2p {

class ModelError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr char kModelMagic[8] = {'T', 'Q', 'G', 'U', 'E', 'S', 'S', '2'};
inline constexpr size_t kModelHeaderSize = 8 + 7 * 4;
inline constexpr size_t kPhonemeNameSize = 8;
inline constexpr uint32_t kMaxArcs = 1u << 24;
inline constexpr uint32_t kMaxGraphones = 1u << 15;
inline constexpr double kCostScale = 1000.0;

// Everything a model holds, unpacked: what the builder fills and `serialize` packs.
struct ModelContents {
    uint32_t order = 0;
    std::vector<uint8_t> letters;              // spelling byte of each letter id, from 1
    std::vector<std::string> phonemes;         // symbol of each phoneme id, from 1
    std::vector<Graphone> graphones;           // [0] ends the word
    std::array<int32_t, 256> backoff_costs{};  // codebook
    std::vector<uint32_t> first_arc;           // per state, and one more: the arc count
    std::vector<uint8_t> backoff_code;         // per state
    std::vector<uint16_t> arc_graphone;
    std::vector<uint16_t> arc_cost;
    std::vector<bool> arc_internal;
    uint32_t start_state = 0;
};

// Packs the contents; throws ModelError when they do not fit the layout.
std::vector<uint8_t> serialize(const ModelContents& contents);

// The letter ids of a model's spelling bytes (0 for none), read from its header and letter
// table alone, checked as Model checks them: what a caller needs to tell which spellings the
// model reads before the whole model is checked. Throws ModelError.
std::array<uint8_t, 256> model_letter_ids(std::span<const uint8_t> bytes);

class Model {
  public:
    // Checks every count, index and order in `bytes` and keeps a view of it; the buffer must
    // outlive the model. Throws ModelError naming what is wrong.
    explicit Model(std::span<const uint8_t> bytes);

    uint32_t order() const { return order_; }
    uint32_t letter_count() const { return letter_count_; }
    uint32_t phoneme_count() const { return phoneme_count_; }
    uint32_t graphone_count() const { return graphone_count_; }
    uint32_t state_count() const { return state_count_; }
    uint32_t arc_count() const { return arc_count_; }
    uint32_t start_state() const { return start_state_; }

    // The letter id of a spelling byte, 0 when the model has no such letter.
    uint8_t letter_id(unsigned char byte) const { return letter_ids_[byte]; }
    std::string_view phoneme(uint8_t id) const;
    Graphone graphone(uint32_t id) const;
    // Whether the graphone spells two letters.
    bool two_letters(uint32_t id) const { return graphones_[size_t(id) * 4 + 1] != 0; }

    // How many phonemes of the graphone carry primary stress (their symbols end in "1").
    uint8_t primary_stresses(uint32_t id) const { return primary_stresses_[id]; }

    // Graphones whose letters are exactly (first) or (first, second): [begin, end) of ids.
    std::pair<uint32_t, uint32_t> graphones_spelt(uint8_t first, uint8_t second) const {
        return spelt_[size_t(first) * (letter_count_ + 1) + second];
    }

    uint32_t first_arc(uint32_t state) const {
        return load<uint32_t>(states_, state) & (kMaxArcs - 1);
    }
    uint32_t arcs_end(uint32_t state) const { return first_arc(state + 1); }
    int32_t backoff_cost(uint32_t state) const {
        return backoff_costs_[load<uint32_t>(states_, state) >> 24];
    }

    uint16_t arc_graphone(uint32_t arc) const { return arc_label(arc) & (kMaxGraphones - 1); }
    int32_t arc_cost(uint32_t arc) const { return load<uint16_t>(arcs_ + size_t(arc) * 4 + 2, 0); }
    bool arc_internal(uint32_t arc) const { return arc_label(arc) & kMaxGraphones; }
    // The state an internal arc leads to.
    uint32_t arc_target(uint32_t arc) const {
        const uint8_t* rank_record = ranks_ + size_t(arc / 64) * 12;
        const uint64_t below = load<uint64_t>(rank_record, 0) & ((uint64_t(1) << (arc % 64)) - 1);
        const uint32_t rank = load<uint32_t>(rank_record + 8, 0) + bit_count(below);
        return rank + 1 >= start_state_ ? rank + 2 : rank + 1;
    }

    // Hints to the processor that a state's record, or its arcs, will be needed soon.
    void prefetch_state(uint32_t state) const { __builtin_prefetch(states_ + size_t(state) * 4); }
    void prefetch_arcs(uint32_t state) const {
        __builtin_prefetch(arcs_ + size_t(first_arc(state)) * 4);
    }

    // The arc of `graphone` in `state`, or arcs_end(state) when the state has none.
    uint32_t find_arc(uint32_t state, uint16_t graphone) const;
    // The first arc of `state` whose graphone is at least `graphone`.
    uint32_t lower_bound_arc(uint32_t state, uint32_t graphone) const;
    // The first arc of [first, end), arcs of one state, whose graphone is at least `graphone`.
    uint32_t lower_bound_arc(uint32_t first, uint32_t end, uint32_t graphone) const;
    // The first arc of `state` whose graphone spells a first letter of at least `letter` (a
    // letter id, or letter_count() + 1 for the end of its arcs). The shortest histories,
    // which have the most arcs and are met at every position, are looked up in a table.
    uint32_t lower_bound_letter(uint32_t state, uint8_t letter) const {
        if (state <= start_state_) return letter_arcs_[state * (letter_count_ + 2) + letter];
        return lower_bound_arc(first_arc(state), arcs_end(state), letter_graphones_[letter]);
    }

    // The length of the history a state stands for.
    uint32_t state_order(uint32_t state) const { return state_orders_[state]; }

  private:
    // Without a population count instruction in the baseline, std::popcount is a library call;
    // the processors that have one (nearly all) are asked for it once, as the model loads.
    uint32_t bit_count(uint64_t x) const {
#if defined(__GNUC__) && defined(__x86_64__)
        if (has_popcount_) {
            uint64_t count;
            __asm__("popcnt %1, %0" : "=r"(count) : "r"(x));
            return uint32_t(count);
        }
#endif
        x = x - ((x >> 1) & 0x5555555555555555ull);
        x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
        x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
        return uint32_t((x * 0x0101010101010101ull) >> 56);
    }

    template <typename T>
    static T load(const uint8_t* base, size_t index) {
        T value;
        std::memcpy(&value, base + index * sizeof(T), sizeof(T));
        return value;
    }
    uint16_t arc_label(uint32_t arc) const { return load<uint16_t>(arcs_ + size_t(arc) * 4, 0); }

    uint32_t order_ = 0, letter_count_ = 0, phoneme_count_ = 0, graphone_count_ = 0;
    uint32_t state_count_ = 0, arc_count_ = 0, start_state_ = 0;
    bool has_popcount_ = false;
    const uint8_t* phonemes_ = nullptr;
    const uint8_t* graphones_ = nullptr;
    const uint8_t* states_ = nullptr;
    const uint8_t* arcs_ = nullptr;
    const uint8_t* ranks_ = nullptr;
    std::array<int32_t, 256> backoff_costs_{};
    std::array<uint8_t, 256> letter_ids_{};
    std::vector<std::pair<uint32_t, uint32_t>> spelt_;
    std::vector<uint8_t> primary_stresses_;
    std::vector<uint8_t> state_orders_;
    std::vector<uint32_t> letter_graphones_;  // by letter: the first graphone spelling it or later
    std::vector<uint32_t> letter_arcs_;       // by state up to the start, then letter
};

}  // namespace g2p
