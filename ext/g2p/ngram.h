// A backoff n-gram model over token sequences, estimated with interpolated modified
// Kneser-Ney smoothing, optionally pruned by count cutoffs.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace g2p {

using Token = uint16_t;

// Token 0 ends a sequence; tokens 1..V are the vocabulary; V + 1 begins a sequence (it is
// only ever a context, never predicted).
inline constexpr Token kEndToken = 0;
inline constexpr int kMaxOrder = 8;

using TokenSequence = std::vector<Token>;

struct NgramOptions {
    int order = 7;
    // The raw count a gram of order k needs to be kept, at index k - 1; missing orders keep
    // every gram. Unigrams are always kept. Must not fall as the order rises.
    std::vector<uint32_t> min_counts;
    // After the cutoffs, grams whose removal changes the model by less than this relative
    // entropy (in nats, weighted by the probability of their history) are removed; 0 keeps
    // them all.
    double prune_threshold = 0;
};

struct NgramEntry {
    std::array<Token, kMaxOrder> tokens{};  // the first `order` places are used, the rest 0
    uint32_t count = 0;                     // raw count in the training sequences
    double log_prob = 0;                    // log10 p(last token | the tokens before it)
    double log_backoff = 0;                 // log10 weight when this gram is the context
};

struct NgramModel {
    int order = 0;
    Token begin_token = 0;  // V + 1
    // Grams of order k at index k - 1, sorted by their tokens. The unigram of the begin
    // token is there as a context only; its log_prob is meaningless.
    std::vector<std::vector<NgramEntry>> grams;

    // log10 p(token | context), backing off as the model says; context holds at most
    // order - 1 tokens (earlier ones are ignored).
    double log_prob(const Token* context, int context_length, Token token) const;

    // The gram of these tokens, or nullptr.
    const NgramEntry* find(const Token* tokens, int length) const;
};

// Estimates the model of `sequences`, whose tokens are 1..vocabulary (without begin and end
// marks, which are added here).
NgramModel estimate_ngram(const std::vector<TokenSequence>& sequences, Token vocabulary,
                          const NgramOptions& options);

}  // namespace g2p
