// The guess judge: its network against the training script's own outputs for a tiny fixed
// model (tests/fixtures/g2p_scorer_tiny.*, made by `scripts/g2p_scorer.py fixture`), the CTC
// forward pass on cases worked out by hand, damaged weights files, the rule that chooses
// between candidates, and the decoder's candidates it chooses from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "decoder.h"
#include "g2p_fixture.h"
#include "judge.h"
#include "model.h"
#include "scorer.h"
#include "trainer.h"

namespace {

constexpr double kNever = std::numeric_limits<double>::infinity();

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string kFixtures = TQ_TEST_FIXTURES;

struct ExpectedWord {
    std::string word;
    std::vector<std::vector<float>> frames;
    std::vector<std::pair<double, std::vector<std::string>>> costs;
};

std::vector<ExpectedWord> expected_outputs() {
    std::ifstream in(kFixtures + "/g2p_scorer_tiny.txt");
    std::vector<ExpectedWord> words;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "word") {
            words.push_back({});
            fields >> words.back().word;
        } else if (kind == "frame") {
            words.back().frames.emplace_back();
            for (float v; fields >> v;) words.back().frames.back().push_back(v);
        } else if (kind == "cost") {
            double cost;
            fields >> cost;
            std::vector<std::string> symbols;
            for (std::string s; fields >> s;) symbols.push_back(s);
            words.back().costs.push_back({cost, symbols});
        }
    }
    return words;
}

TEST(G2pScorer, FramesAndCostsMatchTheTrainingScript) {
    const std::vector<uint8_t> bytes = read_bytes(kFixtures + "/g2p_scorer_tiny.bin");
    g2p::Scorer scorer(bytes);
    EXPECT_EQ(scorer.phoneme_count(), 5u);
    EXPECT_EQ(scorer.candidates(), 8u);
    EXPECT_FLOAT_EQ(scorer.judge_weight(), 0.5f);
    EXPECT_FLOAT_EQ(scorer.margin(), 3000.0f);
    const std::vector<ExpectedWord> words = expected_outputs();
    ASSERT_EQ(words.size(), 3u);
    std::vector<float> frames;
    std::vector<double> probabilities;
    // Every kind of kernel this processor has: each gives the script's numbers.
    for (int kernels = 0; kernels <= 2; ++kernels)
        for (const ExpectedWord& w : words) {
            SCOPED_TRACE(w.word + " with kernels " + std::to_string(kernels));
            scorer.limit_kernels(kernels);
            std::vector<uint8_t> letters;
            for (char c : w.word) letters.push_back(scorer.letter_id(uint8_t(c)));
            scorer.frames(letters, frames);
            ASSERT_EQ(frames.size(), w.frames.size() * 6);
            for (size_t f = 0; f < w.frames.size(); ++f)
                for (size_t c = 0; c < 6; ++c) EXPECT_NEAR(frames[f * 6 + c], w.frames[f][c], 2e-4);
            scorer.probabilities(frames, probabilities);
            for (const auto& [cost, symbols] : w.costs) {
                std::vector<uint16_t> labels;
                for (const std::string& s : symbols) labels.push_back(scorer.phoneme_id(s));
                EXPECT_NEAR(g2p::Scorer::ctc_cost(probabilities, 6, labels), cost, 1e-3);
            }
        }
    // The same scorer again, after a longer word: nothing of one word's buffers leaks into the
    // next.
    const std::vector<uint8_t> longer = {1, 2, 3, 4, 5, 5, 4, 3, 2, 1};
    scorer.frames(longer, frames);
    std::vector<uint8_t> letters;
    for (char c : words[0].word) letters.push_back(scorer.letter_id(uint8_t(c)));
    scorer.frames(letters, frames);
    EXPECT_NEAR(frames[0], words[0].frames[0][0], 2e-4);
}

// Copies share the unpacked weights: each on a thread of its own gives, bit for bit, what one
// scorer gives alone, also once the scorer it was copied from is gone, and a copy's tuning is
// its own.
TEST(G2pScorer, CopiesOnThreadsScoreAsOneScorer) {
    const std::vector<uint8_t> bytes = read_bytes(kFixtures + "/g2p_scorer_tiny.bin");
    std::vector<std::vector<uint8_t>> words;
    for (uint32_t seed = 1; words.size() < 211;
         ++seed) {  // prime: each order below meets every word
        std::vector<uint8_t> word;
        for (uint32_t x = seed * 2654435761u, n = 1 + seed % 23; n-- > 0;
             x = x * 1103515245u + 12345u)
            word.push_back(uint8_t(1 + (x >> 16) % 4));
        words.push_back(word);
    }
    std::vector<std::vector<float>> alone(words.size());
    {
        g2p::Scorer scorer(bytes);
        for (size_t i = 0; i < words.size(); ++i) scorer.frames(words[i], alone[i]);
    }
    auto original = std::make_unique<g2p::Scorer>(bytes);
    std::vector<float> warm;
    original->frames(words.back(), warm);  // a copy starts with buffers of its own
    std::vector<g2p::Scorer> copies(4, *original);
    copies[1].retune(2.0f, 3.0f, 4, 0.5f, 10.0f);
    EXPECT_FLOAT_EQ(original->judge_weight(), 0.5f);
    EXPECT_EQ(copies[1].candidates(), 4u);
    original.reset();
    std::vector<std::vector<std::vector<float>>> results(copies.size());
    std::vector<std::thread> threads;
    for (size_t c = 0; c < copies.size(); ++c)
        threads.emplace_back([&, c] {
            results[c].resize(words.size());
            // Each thread in another order, so that the copies work on different words at once.
            for (size_t k = 0; k < 5 * words.size(); ++k) {
                const size_t i = (k * (2 * c + 1)) % words.size();
                copies[c].frames(words[i], results[c][i]);
            }
        });
    for (std::thread& t : threads) t.join();
    for (size_t c = 0; c < copies.size(); ++c)
        for (size_t i = 0; i < words.size(); ++i) {
            ASSERT_EQ(results[c][i].size(), alone[i].size()) << c << " " << i;
            EXPECT_EQ(std::memcmp(results[c][i].data(), alone[i].data(), alone[i].size() * 4), 0)
                << "copy " << c << ", word " << i;
        }
}

// Every finite half-precision number, by the processor's conversion and by the portable one:
// the same float, and the value the format defines (subnormals included).
TEST(G2pScorer, HalvesConvertExactly) {
    std::vector<uint8_t> halves;
    std::vector<double> expected;
    for (uint32_t h = 0; h < 0x10000; ++h) {
        const uint32_t exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
        if (exponent == 0x1F) continue;
        halves.push_back(uint8_t(h));
        halves.push_back(uint8_t(h >> 8));
        const double magnitude = exponent == 0
                                     ? std::ldexp(double(mantissa), -24)
                                     : std::ldexp(double(1024 + mantissa), int(exponent) - 25);
        expected.push_back(h & 0x8000 ? -magnitude : magnitude);
    }
    for (bool processor : {false, true}) {
        SCOPED_TRACE(processor ? "the processor's conversion" : "the portable conversion");
        std::vector<float> out(expected.size() + 1, 7.0f);
        g2p::halves_to_floats(halves, out.data(), processor);
        size_t wrong = 0;
        for (size_t i = 0; i < expected.size(); ++i)
            wrong += !(double(out[i]) == expected[i] &&
                       std::signbit(out[i]) == std::signbit(expected[i]));
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(out.back(), 7.0f);  // nothing written past the end
    }
}

TEST(G2pScorer, CtcForwardPassByHand) {
    // Two classes (blank, a): frames give P(blank), P(a).
    const std::vector<double> two_frames = {0.4, 0.6, 0.3, 0.7};
    // "a" over two frames: aa, a-, -a.
    EXPECT_NEAR(g2p::Scorer::ctc_cost(two_frames, 2, std::vector<uint16_t>{1}),
                -std::log(0.6 * 0.7 + 0.6 * 0.3 + 0.4 * 0.7), 1e-12);
    // Nothing at all: blanks only.
    EXPECT_NEAR(g2p::Scorer::ctc_cost(two_frames, 2, std::vector<uint16_t>{}), -std::log(0.4 * 0.3),
                1e-12);
    // "a a" needs a blank between: three frames at least.
    EXPECT_EQ(g2p::Scorer::ctc_cost(two_frames, 2, std::vector<uint16_t>{1, 1}), kNever);
    const std::vector<double> three_frames = {0.4, 0.6, 0.3, 0.7, 0.2, 0.8};
    EXPECT_NEAR(g2p::Scorer::ctc_cost(three_frames, 2, std::vector<uint16_t>{1, 1}),
                -std::log(0.6 * 0.3 * 0.8), 1e-12);
    // Three classes (blank, a, b), "a b" over two frames: only "ab".
    const std::vector<double> mixed = {0.2, 0.5, 0.3, 0.1, 0.1, 0.8};
    EXPECT_NEAR(g2p::Scorer::ctc_cost(mixed, 3, std::vector<uint16_t>{1, 2}), -std::log(0.5 * 0.8),
                1e-12);
    // More labels than frames, a label out of range, a frame that rules everything out.
    EXPECT_EQ(g2p::Scorer::ctc_cost(mixed, 3, std::vector<uint16_t>{1, 2, 1}), kNever);
    EXPECT_EQ(g2p::Scorer::ctc_cost(mixed, 3, std::vector<uint16_t>{3}), kNever);
    EXPECT_EQ(g2p::Scorer::ctc_cost(mixed, 3, std::vector<uint16_t>{0}), kNever);
    const std::vector<double> impossible = {0.5, 0.5, 0.0, 0.0, 0.0, 1.0};
    EXPECT_EQ(g2p::Scorer::ctc_cost(impossible, 3, std::vector<uint16_t>{1}), kNever);
    // A long word: the scaling keeps a probability far below the smallest double.
    std::vector<double> long_frames;
    for (int t = 0; t < 600; ++t) long_frames.insert(long_frames.end(), {0.5, 0.25, 0.25});
    const double cost = g2p::Scorer::ctc_cost(long_frames, 3, std::vector<uint16_t>{});
    EXPECT_NEAR(cost, 600 * std::log(2.0), 1e-9);
}

TEST(G2pScorer, DamagedWeightsAreRefused) {
    const std::vector<uint8_t> good = read_bytes(kFixtures + "/g2p_scorer_tiny.bin");
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.end() - 2)});
    cases.push_back({"header only", std::vector<uint8_t>(good.begin(), good.begin() + 72)});
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    longer.push_back(0);
    cases.push_back({"trailing bytes", longer});
    std::vector<uint8_t> magic = good;
    magic[0] = 'X';
    cases.push_back({"magic", magic});
    std::vector<uint8_t> heads = good;
    heads[8 + 3 * 4] = 3;  // a width of 8 does not split into 3 heads
    cases.push_back({"heads", heads});
    std::vector<uint8_t> letters = good;
    letters[72 + 1] = letters[72];  // a letter listed twice
    cases.push_back({"letters", letters});
    std::vector<uint8_t> nan = good;
    nan[nan.size() - 1] = 0x7E;  // the last weight becomes not a number
    cases.push_back({"not a number", nan});
    std::vector<uint8_t> infinite = good;
    infinite[infinite.size() - 2] = 0x00;  // the last weight becomes minus infinity
    infinite[infinite.size() - 1] = 0xFC;
    cases.push_back({"infinite", infinite});
    std::vector<uint8_t> first_infinite = good;  // where the converter's vectors begin
    const size_t first_weight = 72 + 8 + 5 * 8;  // 5 letters padded to 8, 5 phoneme names
    first_infinite[first_weight] = 0x00;
    first_infinite[first_weight + 1] = 0x7C;
    cases.push_back({"first weight infinite", first_infinite});
    for (const Case& c : cases) EXPECT_THROW(g2p::Scorer{c.bytes}, g2p::ModelError) << c.what;
}

TEST(G2pJudge, ChoosesTheLeastWeightedSum) {
    struct Case {
        std::vector<int64_t> model;
        std::vector<double> judge;
        std::vector<uint32_t> lengths;
        g2p::Weights weights;
        size_t expected;
    };
    const double ln10 = std::log(10.0);
    const std::vector<Case> cases = {
        {{1000, 2000}, {5.0, 1.0}, {3, 3}, {1, 0, 0}, 0},        // the model alone
        {{1000, 2000}, {5.0, 1.0}, {3, 3}, {1, 1, 0}, 1},        // 2.30 + 5 against 4.61 + 1
        {{1000, 2000}, {2.0, 0.0}, {3, 3}, {1, 1, 0}, 0},        // 4.30 against 4.61
        {{1000, 1000}, {1.0, 1.0}, {3, 3}, {1, 1, 0}, 0},        // equals: the model's first
        {{1000, 1500}, {kNever, 3.0}, {3, 3}, {1, 1, 0}, 1},     // the first cannot be spelt
        {{1000, 1500}, {kNever, kNever}, {3, 3}, {1, 1, 0}, 0},  // none can
        {{0, int64_t(1000 * 2 / ln10)}, {3.0, 0.5}, {3, 3}, {1, 1, 0}, 1},
        {{500}, {9.0}, {2}, {1, 2, 0}, 0},
        {{}, {}, {}, {1, 1, 0}, 0},
        // 2.30 + 2 - 0.5 * 2 against 2.30 + 2.5 - 0.5 * 4: the longer wins by its length.
        {{1000, 1000}, {2.0, 2.5}, {2, 4}, {1, 1, 0.5f}, 1},
        {{1000, 1000}, {2.0, 2.5}, {2, 4}, {1, 1, 0.2f}, 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(g2p::choose_candidate(c.model, c.judge, c.lengths, c.weights), c.expected)
            << "case " << i;
    }
}

TEST(G2pJudge, AskedOnlyWithinTheMargin) {
    using Scored = g2p::Decoder::Scored;
    const std::vector<Scored> close = {{{1}, 1000}, {{2}, 2500}, {{3}, 9000}};
    const std::vector<Scored> far = {{{1}, 1000}, {{2}, 2501}};
    const std::vector<Scored> alone = {{{1}, 1000}};
    EXPECT_TRUE(g2p::worth_judging(close, 1500));
    EXPECT_FALSE(g2p::worth_judging(far, 1500));
    EXPECT_TRUE(g2p::worth_judging(far, std::numeric_limits<float>::infinity()));
    EXPECT_FALSE(g2p::worth_judging(alone, std::numeric_limits<float>::infinity()));
    EXPECT_FALSE(g2p::worth_judging({}, 1500));
}

TEST(G2pDecoder, CandidatesBeginWithTheBestAndDiffer) {
    g2p::TrainerOptions options;
    options.ngram.order = 3;
    const std::vector<uint8_t> bytes =
        g2p::train_model(g2p::parse_lexicon(g2p_test::kSmallDictionary), options);
    const g2p::Model model(bytes);
    g2p::Decoder decoder(model);
    size_t several = 0;
    for (const char* word : {"CATE", "BARS", "STARK", "HITS", "TAKES", "SAKE", "B"}) {
        SCOPED_TRACE(word);
        std::vector<uint8_t> letters, best;
        ASSERT_TRUE(decoder.letter_ids(word, letters));
        int64_t best_cost = 0;
        ASSERT_TRUE(decoder.decode(letters, best, &best_cost));
        std::vector<g2p::Decoder::Scored> found;
        ASSERT_TRUE(decoder.candidates(letters, 6, found));
        ASSERT_FALSE(found.empty());
        several += found.size() > 1;
        EXPECT_LE(found.size(), 6u);
        EXPECT_EQ(found[0].phonemes, best);
        EXPECT_EQ(found[0].cost, best_cost);
        // One primary stress each, or none where the best has none ("B" has no vowel).
        int best_stresses = 0;
        for (uint8_t p : best) best_stresses += model.phoneme(p).back() == '1';
        for (size_t i = 0; i < found.size(); ++i) {
            if (i > 0) {
                EXPECT_GE(found[i].cost, found[i - 1].cost);
            }
            int stresses = 0;
            for (uint8_t p : found[i].phonemes) stresses += model.phoneme(p).back() == '1';
            EXPECT_EQ(stresses, best_stresses) << "candidate " << i;
            for (size_t j = 0; j < i; ++j) EXPECT_NE(found[i].phonemes, found[j].phonemes);
        }
    }
    EXPECT_GE(several, 4u);
    std::vector<uint8_t> letters;
    EXPECT_FALSE(decoder.letter_ids("", letters));
    EXPECT_FALSE(decoder.letter_ids("CAT!", letters));
    EXPECT_TRUE(decoder.letter_ids("cat", letters));
}

// Words scored together give, bit for bit, what each gives alone, with every kind of kernel:
// groups of one, two and many words, of odd and even lengths, an empty word among them.
TEST(G2pScorer, WordsTogetherScoreAsEachAlone) {
    const std::vector<uint8_t> bytes = read_bytes(kFixtures + "/g2p_scorer_tiny.bin");
    g2p::Scorer scorer(bytes);
    std::vector<std::vector<uint8_t>> words;
    for (uint32_t seed = 1; words.size() < 40; ++seed) {
        std::vector<uint8_t> word;
        for (uint32_t x = seed * 2246822519u, n = seed % 13; n-- > 0; x = x * 1103515245u + 12345u)
            word.push_back(uint8_t(1 + (x >> 16) % 4));
        words.push_back(word);
    }
    const struct {
        size_t first, count;
    } groups[] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}, {0, 13}, {7, 33}, {0, 40}};
    for (int kernels = 0; kernels <= 2; ++kernels) {
        scorer.limit_kernels(kernels);
        std::vector<std::vector<float>> alone(words.size());
        for (size_t i = 0; i < words.size(); ++i) scorer.frames(words[i], alone[i]);
        for (const auto& group : groups) {
            SCOPED_TRACE("kernels " + std::to_string(kernels) + ", words " +
                         std::to_string(group.first) + " and " + std::to_string(group.count - 1) +
                         " after");
            std::vector<std::span<const uint8_t>> letters;
            for (size_t i = group.first; i < group.first + group.count; ++i)
                letters.push_back(words[i]);
            std::vector<std::vector<float>> together(group.count, std::vector<float>(3, 9.0f));
            scorer.frames_many(letters, together);
            for (size_t k = 0; k < group.count; ++k) {
                const std::vector<float>& expected = alone[group.first + k];
                ASSERT_EQ(together[k].size(), expected.size()) << k;
                EXPECT_EQ(std::memcmp(together[k].data(), expected.data(), expected.size() * 4), 0)
                    << "word " << group.first + k;
            }
        }
    }
}

// The judge's guesses for words together are its guesses for each alone, those it cannot
// guess, those it does not judge and those it judges (the words of the scorer's letters) among
// them, whatever the words before them in the group.
TEST(G2pJudge, WordsTogetherAsEachAlone) {
    g2p::TrainerOptions options;
    options.ngram.order = 3;
    const std::vector<uint8_t> model_bytes =
        g2p::train_model(g2p::parse_lexicon(g2p_test::kSmallDictionary), options);
    const g2p::Model model(model_bytes);  // reads its bytes in place
    const std::vector<uint8_t> bytes = read_bytes(kFixtures + "/g2p_scorer_tiny.bin");
    g2p::Scorer alone_scorer(bytes), together_scorer(bytes);
    for (g2p::Scorer* s : {&alone_scorer, &together_scorer})
        s->retune(0.0f, 1.0f, 6, 0.0f, std::numeric_limits<float>::infinity());
    g2p::Decoder alone_decoder(model), together_decoder(model);
    g2p::Judge alone(alone_decoder, alone_scorer), together(together_decoder, together_scorer);
    const std::vector<std::string_view> words = {
        "CAB",  "BED", "",  "DECADE", "CAT!", "ABBE", "CAT", "BAD", "DAB",  "ACE",
        "BEAD", "cab", "E", "ADD",    "CEDE", "DEED", "BAA", "ED",  "ABCDE"};
    std::vector<std::string> expected(words.size());
    std::vector<bool> expected_found(words.size()), expected_overruled(words.size());
    for (size_t i = 0; i < words.size(); ++i) {
        bool overruled = false;
        expected_found[i] = alone.guess(words[i], expected[i], &overruled);
        expected_overruled[i] = overruled;
    }
    size_t guessed = 0;
    for (size_t i = 0; i < words.size(); ++i) guessed += expected_found[i];
    EXPECT_GE(guessed, words.size() - 3);
    for (size_t first : {size_t(0), size_t(1), size_t(5)}) {
        const size_t n = words.size() - first;
        std::vector<std::string> got(n, "left over");
        std::unique_ptr<bool[]> found(new bool[n]), overruled(new bool[n]);
        together.guess_many({words.data() + first, n}, got, {found.get(), n}, {overruled.get(), n});
        for (size_t k = 0; k < n; ++k) {
            SCOPED_TRACE(std::string(words[first + k]));
            EXPECT_EQ(got[k], expected[first + k]);
            EXPECT_EQ(found[k], expected_found[first + k]);
            EXPECT_EQ(overruled[k], expected_overruled[first + k]);
        }
    }
}

}  // namespace
