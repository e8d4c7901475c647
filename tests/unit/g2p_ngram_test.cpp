// The n-gram model over graphone tokens: Kneser-Ney estimates worked by hand, distributions
// that sum to one however the model is pruned, and refused options.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "ngram.h"

namespace {

using g2p::Token;
using g2p::TokenSequence;

double prob(const g2p::NgramModel& model, std::vector<Token> context, Token token) {
    return std::pow(10.0, model.log_prob(context.data(), int(context.size()), token));
}

// Two words "a b" and "a c" (a = 1, b = 2, c = 3), bigrams. Worked by hand: unigrams count the
// distinct tokens before them (a 1, b 1, c 1, end 2, total 5); with too few counts for the
// discount formula the fixed discounts 0.5, 1, 1.5 apply, so the unigram interpolation weight
// is (3 * 0.5 + 1) / 5 = 0.5 over the uniform 1/4.
TEST(G2pNgram, KneserNeyByHand) {
    const g2p::NgramModel model = g2p::estimate_ngram({{1, 2}, {1, 3}}, 3, {.order = 2});
    const Token s = model.begin_token;
    EXPECT_EQ(s, 4);
    EXPECT_NEAR(prob(model, {}, 1), 0.5 / 5 + 0.5 / 4, 1e-9);
    EXPECT_NEAR(prob(model, {}, 0), 1.0 / 5 + 0.5 / 4, 1e-9);
    // After a: counts b 1, c 1 (total 2), weight 2 * 0.5 / 2 = 0.5 for the unigrams.
    EXPECT_NEAR(prob(model, {1}, 2), 0.5 / 2 + 0.5 * 0.225, 1e-9);
    EXPECT_NEAR(prob(model, {1}, 0), 0.5 * 0.325, 1e-9);
    // After the start: a twice, discount 1, weight 1 / 2.
    EXPECT_NEAR(prob(model, {s}, 1), 1.0 / 2 + 0.5 * 0.225, 1e-9);
    EXPECT_EQ(model.find(std::vector<Token>{1, 2}.data(), 2)->count, 1u);
    EXPECT_EQ(model.find(std::vector<Token>{s, 1}.data(), 2)->count, 2u);
}

// Words drawn from a fixed generator over `vocabulary` tokens.
std::vector<TokenSequence> corpus(Token vocabulary, size_t words) {
    std::vector<TokenSequence> sequences;
    uint32_t state = 12345;
    auto next = [&]() { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7FFF; };
    for (size_t w = 0; w < words; ++w) {
        TokenSequence s;
        const size_t length = 1 + next() % 7;
        // Skewed, so that some grams are frequent and some rare.
        for (size_t i = 0; i < length; ++i)
            s.push_back(Token(1 + (next() % vocabulary) * (next() % vocabulary) / vocabulary));
        sequences.push_back(s);
    }
    return sequences;
}

// p(. | h) sums to one for every history: the model's own contexts, their extensions, and
// histories it has never seen.
TEST(G2pNgram, EveryDistributionSumsToOne) {
    const Token vocabulary = 6;
    const std::vector<TokenSequence> sequences = corpus(vocabulary, 400);
    struct Case {
        const char* what;
        g2p::NgramOptions options;
    };
    const Case cases[] = {
        {"order 3", {.order = 3}},
        {"order 5", {.order = 5}},
        {"count cutoffs", {.order = 4, .min_counts = {1, 2, 3, 3}}},
        {"entropy pruning", {.order = 5, .prune_threshold = 1e-4}},
        {"both", {.order = 4, .min_counts = {1, 1, 2, 2}, .prune_threshold = 1e-5}},
    };
    for (const Case& c : cases) {
        const g2p::NgramModel model = g2p::estimate_ngram(sequences, vocabulary, c.options);
        std::vector<std::vector<Token>> histories = {
            {}, {model.begin_token}, {5, 5, 5, 5}, {model.begin_token, 6, 6}};
        for (int k = 1; k < model.order; ++k)
            for (const g2p::NgramEntry& e : model.grams[k - 1])
                histories.emplace_back(e.tokens.begin(), e.tokens.begin() + k);
        for (const auto& h : histories) {
            double sum = 0;
            for (Token w = 0; w <= vocabulary; ++w) sum += prob(model, h, w);
            ASSERT_NEAR(sum, 1.0, 1e-6) << c.what << ", history of " << h.size();
        }
    }
}

TEST(G2pNgram, PruningRemovesGramsAndKeepsTheirContexts) {
    const std::vector<TokenSequence> sequences = corpus(6, 400);
    const g2p::NgramModel full = g2p::estimate_ngram(sequences, 6, {.order = 5});
    const g2p::NgramModel pruned =
        g2p::estimate_ngram(sequences, 6, {.order = 5, .prune_threshold = 1e-3});
    size_t full_count = 0, pruned_count = 0;
    for (int k = 2; k <= 5; ++k) {
        full_count += full.grams[k - 1].size();
        pruned_count += pruned.grams[k - 1].size();
        // Whatever stays keeps the gram it extends: the model stays a tree of contexts.
        for (const g2p::NgramEntry& e : pruned.grams[k - 1])
            ASSERT_NE(pruned.find(e.tokens.data(), k - 1), nullptr);
    }
    EXPECT_LT(pruned_count, full_count / 2);
    EXPECT_GT(pruned_count, 0u);
    EXPECT_EQ(pruned.grams[0].size(), full.grams[0].size()) << "unigrams always stay";
}

TEST(G2pNgram, RefusesBadOptionsAndTokens) {
    const std::vector<TokenSequence> good = {{1, 2}};
    EXPECT_THROW(g2p::estimate_ngram(good, 2, {.order = 0}), std::invalid_argument);
    EXPECT_THROW(g2p::estimate_ngram(good, 2, {.order = g2p::kMaxOrder + 1}),
                 std::invalid_argument);
    EXPECT_THROW(g2p::estimate_ngram(good, 2, {.order = 3, .min_counts = {1, 3, 2}}),
                 std::invalid_argument);
    EXPECT_THROW(g2p::estimate_ngram({{1, 3}}, 2, {.order = 2}), std::invalid_argument);
    EXPECT_THROW(g2p::estimate_ngram({{0}}, 2, {.order = 2}), std::invalid_argument);
    EXPECT_THROW(g2p::estimate_ngram(good, 0, {.order = 2}), std::invalid_argument);
}

}  // namespace
