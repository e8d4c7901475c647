#include "ngram.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace g2p {

namespace {

using Gram = std::array<Token, kMaxOrder>;

Gram make_gram(const Token* tokens, int length) {
    Gram gram{};
    std::copy(tokens, tokens + length, gram.begin());
    return gram;
}

// Sorted distinct grams with their counts.
std::vector<NgramEntry> count_runs(std::vector<Gram>& grams) {
    std::sort(grams.begin(), grams.end());
    std::vector<NgramEntry> entries;
    for (size_t i = 0; i < grams.size();) {
        size_t j = i;
        while (j < grams.size() && grams[j] == grams[i]) ++j;
        NgramEntry e;
        e.tokens = grams[i];
        e.count = uint32_t(j - i);
        entries.push_back(e);
        i = j;
    }
    return entries;
}

// Every gram of `order` in the sequences, with the begin and end marks around each.
std::vector<NgramEntry> raw_grams(const std::vector<TokenSequence>& sequences, int order,
                                  Token begin) {
    std::vector<Gram> grams;
    std::vector<Token> padded;
    for (const TokenSequence& sequence : sequences) {
        padded.assign(1, begin);
        padded.insert(padded.end(), sequence.begin(), sequence.end());
        padded.push_back(kEndToken);
        if (order == 1) grams.push_back(make_gram(&begin, 1));
        for (size_t p = 1; p < padded.size(); ++p) {
            if (p + 1 < size_t(order)) continue;
            grams.push_back(make_gram(padded.data() + p + 1 - order, order));
        }
    }
    return count_runs(grams);
}

struct Discounts {
    double d[4] = {0, 0.5, 1.0, 1.5};  // by count 1, 2, 3 or more
    double of(uint32_t count) const { return d[std::min<uint32_t>(count, 3)]; }
};

// Modified Kneser-Ney discounts from the counts of counts; fixed ones when the data are too
// thin to give them.
Discounts discounts_for(const std::vector<uint32_t>& adjusted) {
    double n[5] = {0, 0, 0, 0, 0};
    for (uint32_t c : adjusted)
        if (c >= 1 && c <= 4) n[c] += 1;
    Discounts result;
    if (n[1] == 0 || n[2] == 0 || n[3] == 0 || n[4] == 0) return result;
    double y = n[1] / (n[1] + 2 * n[2]);
    double d1 = 1 - 2 * y * n[2] / n[1];
    double d2 = 2 - 3 * y * n[3] / n[2];
    double d3 = 3 - 4 * y * n[4] / n[3];
    if (d1 > 0 && d1 < 1 && d2 > 0 && d2 < 2 && d3 > 0 && d3 < 3) {
        result.d[1] = d1;
        result.d[2] = d2;
        result.d[3] = d3;
    }
    return result;
}

const NgramEntry* find_in(const std::vector<NgramEntry>& entries, const Gram& gram) {
    auto it = std::lower_bound(entries.begin(), entries.end(), gram,
                               [](const NgramEntry& e, const Gram& g) { return e.tokens < g; });
    return it != entries.end() && it->tokens == gram ? &*it : nullptr;
}

bool same_context(const Gram& a, const Gram& b, int order) {
    return std::equal(a.begin(), a.begin() + order - 1, b.begin());
}

// Gives each context the backoff weight that makes its distribution sum to one with the grams
// it keeps. The orders below must be final: they are what it backs off to.
void recompute_backoffs(NgramModel& model) {
    // A context that keeps no gram hands all its mass to the order below.
    for (std::vector<NgramEntry>& entries : model.grams)
        for (NgramEntry& e : entries) e.log_backoff = 0;
    for (int k = 2; k <= model.order; ++k) {
        std::vector<NgramEntry>& entries = model.grams[k - 1];
        for (size_t first = 0; first < entries.size();) {
            size_t last = first;
            double explicit_mass = 0, lower_mass = 0;
            while (last < entries.size() &&
                   same_context(entries[last].tokens, entries[first].tokens, k)) {
                explicit_mass += std::pow(10.0, entries[last].log_prob);
                lower_mass += std::pow(10.0, model.log_prob(entries[last].tokens.data() + 1, k - 2,
                                                            entries[last].tokens[k - 1]));
                ++last;
            }
            // find() cannot fail: a kept gram's context is a kept gram of the order below.
            auto* context =
                const_cast<NgramEntry*>(model.find(entries[first].tokens.data(), k - 1));
            double left = std::max(1.0 - explicit_mass, 1e-10);
            double left_lower = std::max(1.0 - lower_mass, 1e-10);
            context->log_backoff = std::log10(left / left_lower);
            first = last;
        }
    }
}

// The probability of a history on its own, by the chain rule; the begin mark costs nothing.
double history_prob(const NgramModel& model, const Token* h, int length) {
    double log10_p = 0;
    for (int i = 0; i < length; ++i) {
        if (i == 0 && h[0] == model.begin_token) continue;
        log10_p += model.log_prob(h, i, h[i]);
    }
    return std::pow(10.0, log10_p);
}

// Removes, highest order first, each gram whose removal changes the model's distribution by
// less than `threshold` in relative entropy, weighted by its history's probability (each
// gram judged against the model as it was before its order was pruned). A gram that
// continues into a kept longer gram stays.
void prune_by_entropy(NgramModel& model, double threshold) {
    for (int k = model.order; k >= 2; --k) {
        std::vector<NgramEntry>& entries = model.grams[k - 1];
        std::vector<Gram> needed;
        if (k < model.order) {
            for (const NgramEntry& longer : model.grams[k]) {
                Gram prefix = make_gram(longer.tokens.data(), k);
                if (needed.empty() || needed.back() != prefix) needed.push_back(prefix);
            }
        }
        std::vector<bool> remove(entries.size(), false);
        std::vector<double> p, lower;
        for (size_t first = 0; first < entries.size();) {
            size_t last = first;
            double mass = 0, lower_mass = 0;
            p.clear();
            lower.clear();
            while (last < entries.size() &&
                   same_context(entries[last].tokens, entries[first].tokens, k)) {
                p.push_back(std::pow(10.0, entries[last].log_prob));
                lower.push_back(std::pow(10.0, model.log_prob(entries[last].tokens.data() + 1,
                                                              k - 2, entries[last].tokens[k - 1])));
                mass += p.back();
                lower_mass += lower.back();
                ++last;
            }
            const double left = std::max(1.0 - mass, 1e-10);
            const double backoff = left / std::max(1.0 - lower_mass, 1e-10);
            const double history = history_prob(model, entries[first].tokens.data(), k - 1);
            for (size_t i = first; i < last; ++i) {
                if (std::binary_search(needed.begin(), needed.end(), entries[i].tokens)) continue;
                const double pi = p[i - first], li = lower[i - first];
                const double new_backoff = (left + pi) / std::max(1.0 - lower_mass + li, 1e-10);
                const double change =
                    -history * (pi * (std::log(new_backoff * li) - std::log(pi)) +
                                left * (std::log(new_backoff) - std::log(backoff)));
                if (change < threshold) remove[i] = true;
            }
            first = last;
        }
        size_t out = 0;
        for (size_t i = 0; i < entries.size(); ++i)
            if (!remove[i]) entries[out++] = entries[i];
        entries.resize(out);
    }
}

}  // namespace

const NgramEntry* NgramModel::find(const Token* tokens, int length) const {
    if (length < 1 || length > order) return nullptr;
    return find_in(grams[length - 1], make_gram(tokens, length));
}

double NgramModel::log_prob(const Token* context, int context_length, Token token) const {
    int start = std::max(0, context_length - (order - 1));
    Token gram[kMaxOrder];
    double backoff = 0;
    for (; start <= context_length; ++start) {
        int length = context_length - start;
        std::copy(context + start, context + context_length, gram);
        gram[length] = token;
        if (const NgramEntry* e = find(gram, length + 1)) return backoff + e->log_prob;
        if (length > 0) {
            if (const NgramEntry* c = find(gram, length)) backoff += c->log_backoff;
        }
    }
    return -99.0;
}

NgramModel estimate_ngram(const std::vector<TokenSequence>& sequences, Token vocabulary,
                          const NgramOptions& options) {
    const int order = options.order;
    if (order < 1 || order > kMaxOrder) throw std::invalid_argument("n-gram order out of range");
    if (vocabulary < 1 || vocabulary >= 0xFFFF)
        throw std::invalid_argument("n-gram vocabulary out of range");
    for (size_t k = 1; k < options.min_counts.size(); ++k) {
        if (options.min_counts[k] < options.min_counts[k - 1])
            throw std::invalid_argument("n-gram count cutoffs must not fall with the order");
    }
    const Token begin = Token(vocabulary + 1);
    for (const TokenSequence& sequence : sequences) {
        for (Token t : sequence)
            if (t < 1 || t > vocabulary) throw std::invalid_argument("n-gram token out of range");
    }

    NgramModel model;
    model.order = order;
    model.begin_token = begin;
    model.grams.resize(order);
    for (int k = 1; k <= order; ++k) model.grams[k - 1] = raw_grams(sequences, k, begin);

    // Adjusted counts: a lower-order gram counts the distinct tokens seen before it, unless
    // it starts at the begin mark, before which nothing can stand.
    std::vector<std::vector<uint32_t>> adjusted(order);
    for (int k = 1; k <= order; ++k) {
        std::vector<NgramEntry>& entries = model.grams[k - 1];
        std::vector<uint32_t>& adj = adjusted[k - 1];
        adj.resize(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) adj[i] = entries[i].count;
        if (k == order) continue;
        std::vector<Gram> suffixes;
        suffixes.reserve(model.grams[k].size());
        for (const NgramEntry& longer : model.grams[k])
            suffixes.push_back(make_gram(longer.tokens.data() + 1, k));
        std::sort(suffixes.begin(), suffixes.end());
        size_t s = 0;
        for (size_t i = 0; i < entries.size(); ++i) {
            while (s < suffixes.size() && suffixes[s] < entries[i].tokens) ++s;
            uint32_t distinct = 0;
            while (s < suffixes.size() && suffixes[s] == entries[i].tokens) ++distinct, ++s;
            if (entries[i].tokens[0] != begin) adj[i] = distinct;
        }
    }

    // Interpolated probabilities, lowest order first; each context's weight for the order
    // below is its backoff.
    std::vector<std::vector<double>> prob(order);
    for (int k = 1; k <= order; ++k) {
        std::vector<NgramEntry>& entries = model.grams[k - 1];
        const std::vector<uint32_t>& adj = adjusted[k - 1];
        std::vector<uint32_t> predicted;
        for (size_t i = 0; i < entries.size(); ++i)
            if (!(k == 1 && entries[i].tokens[0] == begin)) predicted.push_back(adj[i]);
        const Discounts discounts = discounts_for(predicted);
        prob[k - 1].assign(entries.size(), 0.0);

        for (size_t first = 0; first < entries.size();) {
            size_t last = first;
            double total = 0, weight = 0;
            while (last < entries.size() &&
                   same_context(entries[last].tokens, entries[first].tokens, k)) {
                if (!(k == 1 && entries[last].tokens[0] == begin)) {
                    total += adj[last];
                    weight += discounts.of(adj[last]);
                }
                ++last;
            }
            const double gamma = total > 0 ? weight / total : 1.0;
            for (size_t i = first; i < last; ++i) {
                if (k == 1 && entries[i].tokens[0] == begin) continue;
                // Unigrams share the interpolated mass among the tokens that occur.
                double lower =
                    k == 1 ? 1.0 / double(predicted.size())
                           : prob[k - 2][find_in(model.grams[k - 2],
                                                 make_gram(entries[i].tokens.data() + 1, k - 1)) -
                                         model.grams[k - 2].data()];
                prob[k - 1][i] = (adj[i] - discounts.of(adj[i])) / total + gamma * lower;
            }
            first = last;
        }
    }

    // Pruning keeps the estimates of the grams that stay; the backoffs are worked out again so
    // that every context's distribution still sums to one.
    std::vector<std::vector<NgramEntry>> kept(order);
    for (int k = 1; k <= order; ++k) {
        const uint32_t min_count =
            k >= 2 && size_t(k - 1) < options.min_counts.size() ? options.min_counts[k - 1] : 1;
        for (size_t i = 0; i < model.grams[k - 1].size(); ++i) {
            NgramEntry e = model.grams[k - 1][i];
            if (k >= 2 && e.count < min_count) continue;
            e.log_prob = prob[k - 1][i] > 0 ? std::log10(prob[k - 1][i]) : -99.0;
            e.log_backoff = 0;
            kept[k - 1].push_back(e);
        }
    }
    model.grams = std::move(kept);
    recompute_backoffs(model);
    if (options.prune_threshold > 0) {
        prune_by_entropy(model, options.prune_threshold);
        recompute_backoffs(model);
    }
    return model;
}

}  // namespace g2p
