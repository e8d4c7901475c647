// The packed model: what a trained one holds, and that a damaged one is refused before the
// decoder could read outside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "decoder.h"
#include "g2p_fixture.h"
#include "model.h"
#include "model_builder.h"
#include "trainer.h"

namespace {

// Trains one small order-4 model from the fixture dictionary and puts its bytes to two uses: some
// tests check what the loaded model answers, others change bytes at known offsets and expect
// ModelError. Training runs on the first call and the result stays in a function-local static;
// callers get a copy, so a test can damage its own bytes without touching another's. The helpers
// below read and write 32-bit fields, and Offsets turns the header's counts into section starts.
// The reproducibility test trains models of its own, and the codebook test needs none.
std::vector<uint8_t> fixture_model() {
    static const std::vector<uint8_t> bytes = [] {
        g2p::TrainerOptions options;
        options.ngram.order = 4;
        return g2p::train_model(g2p::parse_lexicon(g2p_test::kSmallDictionary), options);
    }();
    return bytes;
}

// Field 0 is the order at byte 8, then come the counts of letters, phonemes, graphones, states and
// arcs, and field 6 is the start state at byte 32. The offset is not checked, so the bytes must
// hold a whole header.
uint32_t header(const std::vector<uint8_t>& bytes, int field) {
    uint32_t value;
    std::memcpy(&value, bytes.data() + 8 + 4 * field, 4);
    return value;
}

// Takes a byte offset, not a field number as header() does: offset 12 is header field 1, since 8 +
// 4 * 1 = 12.
void set_u32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    std::memcpy(bytes.data() + at, &value, 4);
}

// Where the sections of the documented layout start.
struct Offsets {
    size_t letters, phonemes, graphones, codebooks, states, arcs, ranks;
    // Each start is computed from the one before it, so the assignments must stay in the order of
    // the sections. The counts are taken as they stand, so this must be given an undamaged model.
    explicit Offsets(const std::vector<uint8_t>& b) {
        // Rounds up to a multiple of 4: the fixture's 23 letters take 24 bytes, which puts the
        // phonemes at 36 + 24 = 60.
        auto pad = [](size_t n) { return (n + 3) & ~size_t(3); };
        letters = 36;
        phonemes = letters + pad(header(b, 1));
        graphones = phonemes + 8 * size_t(header(b, 2));
        codebooks = graphones + 4 * size_t(header(b, 3));
        states = codebooks + 1024;
        // The state table has one entry more than there are states; the last one closes the arc
        // range of the last state.
        arcs = states + 4 * (size_t(header(b, 4)) + 1);
        ranks = arcs + 4 * size_t(header(b, 5));
    }
};

TEST(G2pModel, TrainedModelHoldsItsVocabulary) {
    const std::vector<uint8_t> bytes = fixture_model();
    const g2p::Model model(bytes);
    EXPECT_EQ(model.order(), 4u);
    // The letters of the fixture's words, in byte order: all but Q, W and Z.
    EXPECT_EQ(model.letter_count(), 23u);
    EXPECT_EQ(model.letter_id('A'), 1);
    // Ids count from 1 in byte order: Y is the 25th letter of the alphabet, less the absent Q and
    // W.
    EXPECT_EQ(model.letter_id('Y'), 23);
    EXPECT_EQ(model.letter_id('Q'), 0);
    // The model does not fold case, so a lower-case letter is unknown to it.
    EXPECT_EQ(model.letter_id('a'), 0);
    EXPECT_EQ(model.letter_id('\''), 0);
    EXPECT_EQ(model.phoneme(0), "");
    bool has_ae1 = false;
    // Phoneme ids run from 1 to the count inclusive, because 0 means no phoneme.
    for (uint32_t p = 1; p <= model.phoneme_count(); ++p)
        has_ae1 |= model.phoneme(uint8_t(p)) == "AE1";
    EXPECT_TRUE(has_ae1);

    // The graphones spelt by X are exactly those of letter X, and carry their stresses.
    const auto [lo, hi] = model.graphones_spelt(model.letter_id('X'), 0);
    // An empty range would let the loop below pass without checking anything.
    ASSERT_LT(lo, hi);
    for (uint32_t g = lo; g < hi; ++g)
        EXPECT_EQ(model.graphone(g).letters[0], model.letter_id('X'));
    // Graphone 0 is the end of the word, so the spelling graphones start at 1.
    for (uint32_t g = 1; g < model.graphone_count(); ++g) {
        int primary = 0;
        for (uint8_t p : model.graphone(g).phonemes)
            primary += p && model.phoneme(p).ends_with('1');
        EXPECT_EQ(model.primary_stresses(g), primary);
    }
    // State 0 is the empty history; the start state's history is one token long.
    EXPECT_EQ(model.state_order(0), 0u);
    EXPECT_EQ(model.state_order(model.start_state()), 1u);
}

TEST(G2pModel, TrainingIsReproducible) {
    g2p::TrainerOptions options;
    options.ngram.order = 4;
    // Pruning is switched on so that its choices, too, must come out the same in both runs.
    options.ngram.prune_threshold = 1e-6;
    const auto entries = g2p::parse_lexicon(g2p_test::kSmallDictionary);
    g2p::TrainingReport first, second;
    EXPECT_EQ(g2p::train_model(entries, options, &first),
              g2p::train_model(entries, options, &second));
    EXPECT_EQ(first.words, second.words);
    options.hold_out = true;
    g2p::TrainingReport held;
    g2p::train_model(entries, options, &held);
    // Strictly fewer: the fixture must contain at least one word that the fixed split holds out.
    EXPECT_LT(held.words, first.words);
    // Listed words are left out as well, and a listed word the source lacks changes nothing.
    options.hold_out = false;
    // hold_out is off again here, so the two listed words that the source has account for the
    // whole difference of 2.
    options.held_out_words = {"CATS", "BATS", "NOT-IN-THE-SOURCE"};
    g2p::TrainingReport listed;
    g2p::train_model(entries, options, &listed);
    EXPECT_EQ(listed.words, first.words - 2);
}

TEST(G2pModel, CodebookKeepsValuesClose) {
    std::vector<int32_t> values;
    // 1667 values between 0 and 7918, far more than the 256 codes, so many must share one. For
    // example, v = 90 gives 8100 % 7919 = 181. The largest square, 4998 * 4998, still fits in 32
    // bits.
    for (int32_t v = 0; v < 5000; v += 3) values.push_back(v * v % 7919);
    const auto codebook = g2p::make_codebook(values);
    EXPECT_TRUE(std::is_sorted(codebook.begin(), codebook.end()));
    for (int32_t v : values)
        EXPECT_LE(std::abs(codebook[g2p::nearest_code(codebook, v)] - v), 40) << v;
    // Values outside the codebook's range go to its first or last code.
    EXPECT_EQ(g2p::nearest_code(codebook, -1000000), 0);
    EXPECT_EQ(g2p::nearest_code(codebook, 1000000), 255);
}

// Each damage to a sound model is named, never read through.
TEST(G2pModel, RefusesDamagedModels) {
    const std::vector<uint8_t> good = fixture_model();
    const Offsets at(good);
    // Taken from the undamaged model, so the cases below can aim at the last state and the last
    // arc.
    const uint32_t states = header(good, 4), arcs = header(good, 5);
    using Damage = std::function<void(std::vector<uint8_t>&)>;
    // Changes to single bytes of a number count on the low byte coming first. An arc's low 16 bits
    // hold its graphone in 15 bits and the internal flag in the top one, which is why flipping
    // 0x80 in its second byte changes only the flag.
    const std::vector<std::pair<const char*, Damage>> cases = {
        {"empty", [](auto& b) { b.clear(); }},
        {"truncated", [](auto& b) { b.pop_back(); }},
        {"a byte too many", [](auto& b) { b.push_back(0); }},
        {"magic", [](auto& b) { b[7] = '1'; }},
        {"order 1", [](auto& b) { set_u32(b, 8, 1); }},
        {"no letters", [](auto& b) { set_u32(b, 12, 0); }},
        {"graphone count beyond the limit", [](auto& b) { set_u32(b, 20, 1u << 20); }},
        {"state count huge", [](auto& b) { set_u32(b, 24, 0xFFFFFFFF); }},
        {"arc count huge", [](auto& b) { set_u32(b, 28, 0xFFFFFFFF); }},
        {"start state 0", [](auto& b) { set_u32(b, 32, 0); }},
        {"start state beyond the states", [&](auto& b) { set_u32(b, 32, states); }},
        {"start state elsewhere", [&](auto& b) { set_u32(b, 32, header(b, 6) + 1); }},
        {"a letter twice", [&](auto& b) { b[at.letters + 1] = b[at.letters]; }},
        {"a letter 0", [&](auto& b) { b[at.letters] = 0; }},
        {"a phoneme symbol without its end",
         [&](auto& b) { std::memset(&b[at.phonemes], 'A', 8); }},
        {"a phoneme symbol with a blank", [&](auto& b) { b[at.phonemes] = ' '; }},
        {"graphone 0 not the end", [&](auto& b) { b[at.graphones] = 1; }},
        {"graphones out of order",
         [&](auto& b) {
             // Swaps the 4-byte records of graphones 1 and 2; graphone 0 stays the end, so only
             // the order is wrong.
             std::swap_ranges(&b[at.graphones + 4], &b[at.graphones + 8], &b[at.graphones + 8]);
         }},
        {"graphone letter out of range", [&](auto& b) { b[at.graphones + 4] = 200; }},
        {"graphone phoneme out of range", [&](auto& b) { b[at.graphones + 6] = 255; }},
        {"first arc beyond the arcs", [&](auto& b) { set_u32(b, at.states + 4, arcs + 1); }},
        {"arc ranges going back", [&](auto& b) { set_u32(b, at.states + 4 * (states - 1), 0); }},
        {"stray bits after the last state", [&](auto& b) { b[at.states + 4 * states + 3] = 1; }},
        {"the empty history missing a graphone", [&](auto& b) { b[at.arcs + 4] = b[at.arcs]; }},
        {"an arc beyond the graphones",
         [&](auto& b) {
             // Together the two bytes make graphone 0x7FFF with the internal flag clear.
             b[at.arcs + 4 * (arcs - 1)] = 0xFF;
             b[at.arcs + 4 * (arcs - 1) + 1] = 0x7F;
         }},
        {"an internal flag without its bit",
         [&](auto& b) { b[at.arcs + 4 * (arcs - 1) + 1] ^= 0x80; }},
        {"an internal bit without its flag", [&](auto& b) { b[at.ranks + 8 * 0] ^= 0x01; }},
        {"internal counts wrong", [&](auto& b) { set_u32(b, at.ranks + 12 + 8, 0); }},
    };
    for (const auto& [what, damage] : cases) {
        // A fresh copy for each case, so that one damage cannot hide behind another.
        std::vector<uint8_t> bytes = good;
        damage(bytes);
        EXPECT_THROW(g2p::Model{bytes}, g2p::ModelError) << what;
    }
}

// The letters read from the header and letter table alone are the whole model's, and what
// damages them is refused there as by the model; the rest is not read.
TEST(G2pModel, LettersReadAloneAreTheModels) {
    const std::vector<uint8_t> good = fixture_model();
    const g2p::Model model(good);
    const std::array<uint8_t, 256> ids = g2p::model_letter_ids(good);
    for (int byte = 0; byte < 256; ++byte)
        EXPECT_EQ(ids[byte], model.letter_id(uint8_t(byte))) << byte;
    // Header and padded letter table only: 36 + 24 = 60 bytes for the fixture.
    std::vector<uint8_t> only_letters(good.begin(),
                                      good.begin() + 36 + ((header(good, 1) + 3) & ~3u));
    EXPECT_EQ(g2p::model_letter_ids(only_letters), ids);
    using Damage = std::function<void(std::vector<uint8_t>&)>;
    const std::vector<std::pair<const char*, Damage>> cases = {
        {"empty", [](auto& b) { b.clear(); }},
        {"magic", [](auto& b) { b[0] = 'X'; }},
        {"no letters", [](auto& b) { set_u32(b, 12, 0); }},
        {"too many letters", [](auto& b) { set_u32(b, 12, 256); }},
        {"a letter twice", [](auto& b) { b[36 + 1] = b[36]; }},
        {"a letter 0", [](auto& b) { b[36] = 0; }},
        {"the letters cut short", [](auto& b) { b.resize(36 + 1); }},
    };
    for (const auto& [what, damage] : cases) {
        std::vector<uint8_t> bytes = good;
        damage(bytes);
        EXPECT_THROW(g2p::model_letter_ids(bytes), g2p::ModelError) << what;
        // The whole model must refuse the same bytes, so the two readers cannot drift apart in
        // what they accept.
        EXPECT_THROW(g2p::Model{bytes}, g2p::ModelError) << what;
    }
}

// Random damage: a model either is refused or decodes words without reading outside itself
// (the sanitizer build checks the second half).
TEST(G2pModel, RandomDamageIsRefusedOrHarmless) {
    const std::vector<uint8_t> good = fixture_model();
    uint32_t state = 99;
    // A fixed seed and 32-bit wrap-around give the same damage in every run, so a failing round
    // can be repeated.
    auto next = [&]() { return state = state * 1664525u + 1013904223u; };
    size_t refused = 0;
    for (int round = 0; round < 400; ++round) {
        std::vector<uint8_t> bytes = good;
        // One to three changes a round. The mask is 1 to 255, never 0, so each change really
        // alters its byte.
        for (int flips = 1 + next() % 3; flips > 0; --flips)
            bytes[next() % bytes.size()] ^= uint8_t(1 + next() % 255);
        // Loading and decoding are both inside the try, but only ModelError counts as a refusal;
        // another exception fails the test. What guess returns does not matter here, since a
        // changed cost may still leave a valid model with other answers.
        try {
            const g2p::Model model(bytes);
            g2p::Decoder decoder(model);
            std::string phonemes;
            for (const char* word : {"CAT", "STATIONS", "PHOTOGRAPHY", "A"})
                decoder.guess(word, phonemes);
        } catch (const g2p::ModelError&) {
            ++refused;
        }
    }
    // Guards against a loader that accepts everything, with which the rounds above could still
    // pass.
    EXPECT_GT(refused, 0u);
}

}  // namespace
