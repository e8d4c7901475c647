/*
 * Writes the guessing model as one flat block of bytes and reads it back in place. serialize()
 * emits the sections in the order that Sections computes offsets for, so the two must change
 * together. The Model constructor keeps pointers into the given bytes, which must therefore
 * outlive the model. It first bounds the counts and the total size, then checks the contents,
 * throwing ModelError on the first mismatch, and derives its lookup tables along the way. Later
 * lookups such as graphone() lean on those checks and index without testing.
 */
#include "model.h"

#include <algorithm>

namespace g2p {

static_assert(std::endian::native == std::endian::little,
              "the model is read in place, little-endian");

namespace {

constexpr size_t kGraphoneSize = 4;
// Far beyond any model we train, small enough that no size below overflows.
constexpr uint32_t kMaxRecords = 1u << 26;

// Rounds up to a multiple of four: 26 becomes 28, and 28 stays.
size_t padded(size_t size) { return (size + 3) & ~size_t(3); }
size_t words_for(size_t arcs) { return (arcs + 63) / 64; }

template <typename T>
void put(std::vector<uint8_t>& out, T value) {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

// Pads the whole buffer, not just the last section. This agrees with padded(letters_count) because
// the magic and seven header fields before the letters take 36 bytes, a multiple of four.
void pad(std::vector<uint8_t>& out) { out.resize(padded(out.size()), 0); }

// Copies rather than casts, so the address need not be aligned.
uint32_t get_u32(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

[[noreturn]] void fail(const std::string& what) { throw ModelError("guessing model: " + what); }

// Where each section starts, from the counts in the header.
struct Sections {
    size_t letters, phonemes, graphones, codebooks, states, arcs, ranks, end;

    Sections(uint32_t letters_count, uint32_t phonemes_count, uint32_t graphones_count,
             uint32_t state_count, uint32_t arc_count) {
        letters = kModelHeaderSize;
        phonemes = letters + padded(letters_count);
        graphones = phonemes + size_t(phonemes_count) * kPhonemeNameSize;
        codebooks = graphones + size_t(graphones_count) * kGraphoneSize;
        states = codebooks + 256 * 4;
        // One entry more than there are states: a state's arcs end where the next entry says its
        // arcs begin, and the last state needs that too.
        arcs = states + (size_t(state_count) + 1) * 4;
        ranks = arcs + size_t(arc_count) * 4;
        // Each group of up to 64 arcs has 8 bytes of flags and a 4-byte count.
        end = ranks + words_for(arc_count) * 12;
    }
};

}  // namespace

std::vector<uint8_t> serialize(const ModelContents& c) {
    const size_t states = c.backoff_code.size(), arcs = c.arc_graphone.size();
    if (c.first_arc.size() != states + 1 || c.arc_cost.size() != arcs ||
        c.arc_internal.size() != arcs)
        fail("inconsistent contents");
    if (states > kMaxRecords || arcs > kMaxRecords) fail("too many states or arcs");

    std::vector<uint8_t> out(kModelMagic, kModelMagic + 8);
    for (uint32_t v :
         {c.order, uint32_t(c.letters.size()), uint32_t(c.phonemes.size()),
          uint32_t(c.graphones.size()), uint32_t(states), uint32_t(arcs), c.start_state})
        put(out, v);
    out.insert(out.end(), c.letters.begin(), c.letters.end());
    pad(out);
    for (const std::string& name : c.phonemes) {
        // The symbol must leave room for at least one zero byte, which the constructor demands at
        // the end of each name.
        if (name.empty() || name.size() >= kPhonemeNameSize)
            fail("phoneme symbol of bad length: " + name);
        size_t at = out.size();
        out.resize(at + kPhonemeNameSize, 0);
        std::memcpy(out.data() + at, name.data(), name.size());
    }
    for (const Graphone& g : c.graphones)
        out.insert(out.end(), {g.letters[0], g.letters[1], g.phonemes[0], g.phonemes[1]});
    for (int32_t cost : c.backoff_costs) put(out, cost);

    // The first arc sits in the low 24 bits and the backoff code in the top 8: arc 5 with code 2
    // gives 0x02000005. The extra last entry carries code 0, as the constructor insists.
    for (size_t st = 0; st <= states; ++st) {
        const uint32_t code = st < states ? c.backoff_code[st] : 0;
        if (c.first_arc[st] >= kMaxArcs) fail("too many arcs");
        put(out, uint32_t(c.first_arc[st] | code << 24));
    }
    std::vector<uint64_t> words(words_for(arcs), 0);
    for (size_t a = 0; a < arcs; ++a) {
        if (c.arc_graphone[a] >= kMaxGraphones) fail("too many graphones");
        // The bit worth kMaxGraphones marks an internal arc, so graphone ids must stay below it.
        put(out, uint16_t(c.arc_graphone[a] | (c.arc_internal[a] ? kMaxGraphones : 0)));
        put(out, c.arc_cost[a]);
        // Arc 70 sets bit 6 of word 1.
        if (c.arc_internal[a]) words[a / 64] |= uint64_t(1) << (a % 64);
    }
    uint32_t rank = 0;
    for (uint64_t w : words) {
        put(out, w);
        // Written before this word's bits are added, so it counts the internal arcs in earlier
        // words: words with 3 and 5 flags get ranks 0 and 3.
        put(out, rank);
        rank += uint32_t(std::popcount(w));
    }
    return out;
}

// Needs only the header and the letters section, and checks just those. A letter's id is its
// position plus one, leaving 0 for bytes that are not letters; the letters "AB" give A id 1 and B
// id 2.
std::array<uint8_t, 256> model_letter_ids(std::span<const uint8_t> bytes) {
    if (bytes.size() < kModelHeaderSize || std::memcmp(bytes.data(), kModelMagic, 8) != 0)
        fail("not a model (bad header)");
    const uint32_t count = get_u32(bytes.data() + 8 + 4);
    if (count < 1 || count > 255) fail("letter count out of range");
    if (bytes.size() < kModelHeaderSize + padded(count)) fail("size does not match its counts");
    std::array<uint8_t, 256> ids{};
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t byte = bytes[kModelHeaderSize + i];
        if (byte == 0 || ids[byte] != 0) fail("letters must be distinct non-zero bytes");
        ids[byte] = uint8_t(i + 1);
    }
    return ids;
}

// The order of the checks matters: the count limits keep the offsets in Sections from overflowing,
// and the exact size match then keeps the section reads below inside the bytes.
Model::Model(std::span<const uint8_t> bytes) {
    if (bytes.size() < kModelHeaderSize || std::memcmp(bytes.data(), kModelMagic, 8) != 0)
        fail("not a model (bad header)");
    const uint8_t* h = bytes.data() + 8;
    order_ = get_u32(h);
    letter_count_ = get_u32(h + 4);
    phoneme_count_ = get_u32(h + 8);
    graphone_count_ = get_u32(h + 12);
    state_count_ = get_u32(h + 16);
    arc_count_ = get_u32(h + 20);
    start_state_ = get_u32(h + 24);
    if (order_ < 2 || order_ > 16) fail("order out of range");
    if (letter_count_ < 1 || letter_count_ > 255) fail("letter count out of range");
    if (phoneme_count_ < 1 || phoneme_count_ > 255) fail("phoneme count out of range");
    if (graphone_count_ < 2 || graphone_count_ > kMaxGraphones) fail("graphone count out of range");
    // Two states are the minimum: the empty history, state 0, and the start state.
    if (state_count_ < 2 || state_count_ > kMaxRecords || arc_count_ >= kMaxArcs)
        fail("state or arc count out of range");
    if (start_state_ < 1 || start_state_ >= state_count_) fail("start state out of range");
#if defined(__GNUC__) && defined(__x86_64__)
    __builtin_cpu_init();
    has_popcount_ = __builtin_cpu_supports("popcnt");
#endif

    const Sections at(letter_count_, phoneme_count_, graphone_count_, state_count_, arc_count_);
    if (bytes.size() != at.end) fail("size does not match its counts");
    const uint8_t* base = bytes.data();
    phonemes_ = base + at.phonemes;
    graphones_ = base + at.graphones;
    states_ = base + at.states;
    arcs_ = base + at.arcs;
    ranks_ = base + at.ranks;
    for (size_t i = 0; i < 256; ++i)
        backoff_costs_[i] = int32_t(get_u32(base + at.codebooks + i * 4));

    letter_ids_ = model_letter_ids(bytes);
    for (uint32_t p = 1; p <= phoneme_count_; ++p) {
        const uint8_t* name = phonemes_ + (p - 1) * kPhonemeNameSize;
        // The closing zero bounds the name. Blanks are refused below, and so cannot be confused
        // with the blanks that join symbols in a pronunciation.
        if (name[kPhonemeNameSize - 1] != 0 || name[0] == 0) fail("bad phoneme symbol");
        for (size_t i = 0; i < kPhonemeNameSize && name[i] != 0; ++i)
            if (name[i] <= ' ' || name[i] > '~') fail("bad phoneme symbol");
    }
    // Entry 0 stays false, so an unused phoneme place adds nothing to a graphone's stress count.
    // This has to follow the name checks, since it reads the names.
    std::vector<bool> primary(phoneme_count_ + 1, false);
    for (uint32_t p = 1; p <= phoneme_count_; ++p) primary[p] = phoneme(uint8_t(p)).ends_with('1');

    // Indexed by the pair of letters, holding a half-open range of graphone ids; equal ends mean
    // no graphone spells that pair. With 26 letters, the pair (3, 0) is at 3 * 27 + 0 = 81.
    spelt_.assign(size_t(letter_count_ + 1) * (letter_count_ + 1), {0, 0});
    primary_stresses_.assign(graphone_count_, 0);
    if (!(graphone(0) == Graphone{})) fail("graphone 0 must end the word");
    for (uint32_t id = 1; id < graphone_count_; ++id) {
        Graphone g = graphone(id);
        if (g.letters[0] == 0 || g.letters[0] > letter_count_ || g.letters[1] > letter_count_ ||
            g.phonemes[0] > phoneme_count_ || g.phonemes[1] > phoneme_count_ ||
            (g.phonemes[0] == 0 && g.phonemes[1] != 0))
            fail("graphone out of range");
        // Strict order rules out duplicates and keeps graphones of one letter pair adjacent,
        // without which a single range per pair could not describe them.
        if (id > 1 && !(graphone(id - 1) < g)) fail("graphones out of order");
        auto& range = spelt_[size_t(g.letters[0]) * (letter_count_ + 1) + g.letters[1]];
        if (range.first == range.second) range.first = id;
        range.second = id + 1;
        primary_stresses_[id] = uint8_t(primary[g.phonemes[0]] + primary[g.phonemes[1]]);
    }

    // Arc ranges: in order, covering every arc; the empty history holds every graphone, in
    // id order.
    if (first_arc(0) != 0 || first_arc(state_count_) != arc_count_)
        fail("arcs not covered by states");
    if (load<uint32_t>(states_, state_count_) >> 24 != 0) fail("stray bits after the last state");
    // With this, arc g of state 0 is graphone g, which lets lower_bound_arc() answer for state 0
    // without searching.
    if (arcs_end(0) != graphone_count_) fail("the empty history must hold every graphone");
    for (uint32_t g = 0; g < graphone_count_; ++g)
        if (arc_graphone(g) != g) fail("the empty history must hold every graphone");

    // One pass over the states and their arcs, in order. Internal arcs are counted as they
    // come, which is what their ranks must say; each must lead to a state after its own, one
    // history longer (so every history is at most order - 1 long), and never end the word.
    const size_t words = words_for(arc_count_);
    std::vector<uint64_t> flags(words, 0);
    state_orders_.assign(state_count_, 0);
    // No internal arc leads to the start state, so its length is set by hand; otherwise the loop
    // would reject it as unreached.
    state_orders_[start_state_] = 1;
    uint32_t internal = 0, internal_from_start = 0;
    uint32_t first = 0;
    for (uint32_t s = 0; s < state_count_; ++s) {
        const uint32_t end = first_arc(s + 1);
        if (end < first) fail("state arcs out of order");
        if (s != 0 && state_orders_[s] == 0) fail("a state no internal arc leads to");
        uint32_t previous = 0;
        for (uint32_t a = first; a < end; ++a) {
            const uint16_t label = arc_label(a);
            const uint32_t g = label & (kMaxGraphones - 1);
            if (g >= graphone_count_) fail("arc graphone out of range");
            if (a > first && previous >= g) fail("arcs out of order");
            previous = g;
            if (!(label & kMaxGraphones)) continue;
            flags[a / 64] |= uint64_t(1) << (a % 64);
            // Targets are not stored but follow from counting: the n-th internal arc leads to
            // state n, stepping over the start state. With start state 4, the first three lead to
            // 1, 2 and 3, and the fourth to 5.
            const uint32_t t = internal + 1 >= start_state_ ? internal + 2 : internal + 1;
            ++internal;
            if (s == 0) internal_from_start = internal;
            // Tested before state_orders_[t] is written, so t is in range there. Since t is
            // greater than s, a state's length is settled before the loop reaches it. With order
            // 3, a state of length 2 may have no internal arcs.
            if (g == 0 || t <= s || t >= state_count_ || state_orders_[s] + 1u >= order_)
                fail("internal arc out of place");
            state_orders_[t] = uint8_t(state_orders_[s] + 1);
        }
        first = end;
    }
    // All states but the empty history and the start are entered by exactly one internal arc.
    if (internal != state_count_ - 2) fail("internal arcs do not match the states");
    // The start is the last history of length one: right after those the empty history's
    // internal arcs lead to.
    if (start_state_ != internal_from_start + 1) fail("start state out of place");
    uint32_t rank = 0;
    for (size_t w = 0; w < words; ++w) {
        const uint8_t* record = ranks_ + w * 12;
        if (load<uint64_t>(record, 0) != flags[w]) fail("internal flags disagree");
        if (load<uint32_t>(record + 8, 0) != rank) fail("internal arc counts are wrong");
        rank += uint32_t(std::popcount(flags[w]));
    }

    const size_t letters = letter_count_ + 2;
    letter_graphones_.assign(letters, graphone_count_);
    // Walking the ids downwards leaves in each entry the lowest id whose first letter is at least
    // l. If graphones 1 to 3 begin with letters 1, 1 and 3, entries 1 to 4 become 1, 3, 3 and 4,
    // so letter 2 gets the empty range from 3 to 3.
    for (uint32_t id = graphone_count_; id-- > 1;)
        for (size_t l = 0; l <= graphone(id).letters[0]; ++l) letter_graphones_[l] = id;
    letter_graphones_[0] = 0;
    // For histories of length at most one, the arcs whose graphone begins with letter l run from
    // row[l] up to row[l + 1]; the extra last column closes the final letter's range.
    letter_arcs_.resize(size_t(start_state_ + 1) * letters);
    for (uint32_t s = 0; s <= start_state_; ++s) {
        uint32_t* row = letter_arcs_.data() + size_t(s) * letters;
        // Carried from letter to letter, as the thresholds never fall, so each state's arcs are
        // walked once.
        uint32_t a = first_arc(s);
        for (size_t l = 0; l < letters; ++l) {
            while (a < arcs_end(s) && arc_graphone(a) < letter_graphones_[l]) ++a;
            row[l] = a;
        }
    }
}

// An id outside the table gives an empty view; otherwise the view points into the model's bytes.
std::string_view Model::phoneme(uint8_t id) const {
    if (id == 0 || id > phoneme_count_) return {};
    const char* name = reinterpret_cast<const char*>(phonemes_ + (id - 1) * kPhonemeNameSize);
    return {name, strnlen(name, kPhonemeNameSize)};
}

// The id is not checked: callers must keep it below graphone_count_.
Graphone Model::graphone(uint32_t id) const {
    const uint8_t* at = graphones_ + size_t(id) * kGraphoneSize;
    Graphone g;
    g.letters[0] = at[0];
    g.letters[1] = at[1];
    g.phonemes[0] = at[2];
    g.phonemes[1] = at[3];
    return g;
}

uint32_t Model::lower_bound_arc(uint32_t state, uint32_t graphone) const {
    if (state == 0) return std::min(graphone, arcs_end(0));  // every graphone, in id order
    return lower_bound_arc(first_arc(state), arcs_end(state), graphone);
}

// Halves the range until at most 8 arcs remain, then steps through them. Returns end when every
// graphone in the range is smaller.
uint32_t Model::lower_bound_arc(uint32_t first, uint32_t end, uint32_t graphone) const {
    while (end - first > 8) {
        const uint32_t mid = first + (end - first) / 2;
        if (arc_graphone(mid) < graphone)
            first = mid + 1;
        else
            end = mid;
    }
    while (first < end && arc_graphone(first) < graphone) ++first;
    return first;
}

// A missing arc is reported as arcs_end(state), which may be the index of the next state's first
// arc, so compare before using the result.
uint32_t Model::find_arc(uint32_t state, uint16_t graphone) const {
    const uint32_t a = lower_bound_arc(state, graphone);
    return a < arcs_end(state) && arc_graphone(a) == graphone ? a : arcs_end(state);
}

}  // namespace g2p
