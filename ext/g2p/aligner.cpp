/*
 * Learns from a list of words how letters and phonemes join, then cuts each word by what was
 * learned. align checks the input and builds a ChunkIndex from the same pairs it will align; the
 * index this gives a graphone is its place in theta, counts and log_theta alike. Each training
 * pass clears counts, lets accumulate add every pair's share under the current theta, and
 * normalises the sums into the next theta. When the passes stop, best_cut runs on the logs of the
 * final theta. Both functions walk the same grid of letters and phonemes consumed.
 */
#include "aligner.h"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace g2p {

namespace {

// Dense numbers for the letter chunks and phoneme chunks that can occur, so that graphone
// probabilities live in one flat table. Two-letter and two-phoneme chunks get numbers only
// when the pair stands side by side somewhere in the data.
class ChunkIndex {
  public:
    // Single letters take numbers 0 to letter_count - 1. Phoneme chunk 0 is the silent one, so
    // single phonemes keep their own ids. Pairs follow in order of first appearance: with 26
    // letters and 39 phonemes, the first letter pair gets 26 and the first phoneme pair 40.
    ChunkIndex(const std::vector<AlignmentPair>& pairs, int letter_count, int phoneme_count)
        : letters_(letter_count),
          phonemes_(phoneme_count),
          letter_pair_(static_cast<size_t>(letter_count) * letter_count, -1),
          phoneme_pair_(static_cast<size_t>(phoneme_count) * phoneme_count, -1) {
        letter_chunks_ = letter_count;
        phoneme_chunks_ = phoneme_count + 1;
        for (int a = 1; a <= letter_count; ++a) letter_chunk_letters_.push_back({uint8_t(a), 0});
        phoneme_chunk_phonemes_.push_back({0, 0});
        for (int p = 1; p <= phoneme_count; ++p) phoneme_chunk_phonemes_.push_back({uint8_t(p), 0});
        for (const AlignmentPair& pair : pairs) {
            for (size_t i = 0; i + 1 < pair.letters.size(); ++i) {
                int& slot = letter_pair_[pair_slot(pair.letters[i], pair.letters[i + 1], letters_)];
                if (slot < 0) {
                    // The number handed out must equal the position of the entry pushed next,
                    // because graphone_at looks chunks up by number.
                    slot = letter_chunks_++;
                    letter_chunk_letters_.push_back({pair.letters[i], pair.letters[i + 1]});
                }
            }
            for (size_t i = 0; i + 1 < pair.phonemes.size(); ++i) {
                int& slot =
                    phoneme_pair_[pair_slot(pair.phonemes[i], pair.phonemes[i + 1], phonemes_)];
                if (slot < 0) {
                    slot = phoneme_chunks_++;
                    phoneme_chunk_phonemes_.push_back({pair.phonemes[i], pair.phonemes[i + 1]});
                }
            }
        }
    }

    size_t graphone_count() const { return size_t(letter_chunks_) * phoneme_chunks_; }

    // The table index of the graphone joining letters[0..n) with phonemes[0..m).
    size_t graphone(const uint8_t* letters, int n, const uint8_t* phonemes, int m) const {
        // A pair that never stood side by side in the constructor's data still has -1 here, which
        // would give a meaningless index, so callers may ask only about chunks taken from those
        // pairs.
        int lc =
            n == 1 ? letters[0] - 1 : letter_pair_[pair_slot(letters[0], letters[1], letters_)];
        int pc = m == 0   ? 0
                 : m == 1 ? phonemes[0]
                          : phoneme_pair_[pair_slot(phonemes[0], phonemes[1], phonemes_)];
        return size_t(lc) * phoneme_chunks_ + pc;
    }

    // Undoes graphone(): the quotient is the letter chunk, the remainder the phoneme chunk. A 0 in
    // either place means no letter or phoneme there, which is why real ids start at 1.
    Graphone graphone_at(size_t index) const {
        const auto& l = letter_chunk_letters_[index / phoneme_chunks_];
        const auto& p = phoneme_chunk_phonemes_[index % phoneme_chunks_];
        Graphone g;
        g.letters[0] = l[0];
        g.letters[1] = l[1];
        g.phonemes[0] = p[0];
        g.phonemes[1] = p[1];
        return g;
    }

  private:
    // Ids start at 1, so both are shifted down: with a count of 26, the pair (3, 1) lands in slot
    // 2 * 26 + 0 = 52. An id of 0 would fall outside the table or on another pair's slot.
    static size_t pair_slot(uint8_t a, uint8_t b, int count) {
        return size_t(a - 1) * count + (b - 1);
    }

    int letters_, phonemes_;
    std::vector<int> letter_pair_, phoneme_pair_;
    int letter_chunks_ = 0, phoneme_chunks_ = 0;
    std::vector<std::array<uint8_t, 2>> letter_chunk_letters_, phoneme_chunk_phonemes_;
};

// The lattice of one pair: node (i, j) has consumed i letters and j phonemes.
struct Lattice {
    int n, m;
    // Rows are letters, each m + 1 wide to leave room for "no phoneme yet": with m = 3, node (1,
    // 2) is 6.
    size_t node(int i, int j) const { return size_t(i) * (m + 1) + j; }
};

// Forward-backward over one pair, adding the expected count of every graphone to `counts`.
// Probabilities are long doubles: a long word multiplies many small factors. Returns the
// pair's total probability, 0 when no cut fits.
long double accumulate(const AlignmentPair& pair, const ChunkIndex& index,
                       const std::vector<GraphoneShape>& shapes, const std::vector<double>& theta,
                       std::vector<double>& counts, std::vector<long double>& alpha,
                       std::vector<long double>& beta) {
    const Lattice lat{int(pair.letters.size()), int(pair.phonemes.size())};
    const size_t nodes = size_t(lat.n + 1) * (lat.m + 1);
    alpha.assign(nodes, 0.0L);
    beta.assign(nodes, 0.0L);
    const uint8_t* x = pair.letters.data();
    const uint8_t* y = pair.phonemes.data();

    // alpha sums the probability of all ways to reach a node from the start. Every shape takes at
    // least one letter, so going up through i finishes a node before anything is carried on from
    // it.
    alpha[lat.node(0, 0)] = 1.0L;
    for (int i = 0; i <= lat.n; ++i) {
        for (int j = 0; j <= lat.m; ++j) {
            long double a = alpha[lat.node(i, j)];
            if (a == 0.0L) continue;
            for (const GraphoneShape& s : shapes) {
                // This test must precede the lookup, which reads up to two letters and phonemes
                // from this node on.
                if (i + s.letters > lat.n || j + s.phonemes > lat.m) continue;
                double t = theta[index.graphone(x + i, s.letters, y + j, s.phonemes)];
                if (t > 0) alpha[lat.node(i + s.letters, j + s.phonemes)] += a * t;
            }
        }
    }
    const long double total = alpha[lat.node(lat.n, lat.m)];
    // Leaving here keeps counts untouched by a pair without a cut, and avoids dividing by zero
    // below.
    if (total == 0.0L) return 0.0L;

    // beta is the mirror image: the probability of getting from a node to the end, filled from the
    // end backwards.
    beta[lat.node(lat.n, lat.m)] = 1.0L;
    for (int i = lat.n; i >= 0; --i) {
        for (int j = lat.m; j >= 0; --j) {
            long double a = alpha[lat.node(i, j)];
            long double b = 0.0L;
            for (const GraphoneShape& s : shapes) {
                if (i + s.letters > lat.n || j + s.phonemes > lat.m) continue;
                size_t g = index.graphone(x + i, s.letters, y + j, s.phonemes);
                double t = theta[g];
                if (t <= 0) continue;
                long double after = beta[lat.node(i + s.letters, j + s.phonemes)];
                b += t * after;
                // The share of the pair's total that passes through this graphone here. If two
                // cuts have probabilities 0.03 and 0.01, the graphones found only in the first
                // gain 0.75 and those in both gain 1.
                if (a != 0.0L && after != 0.0L) counts[g] += double(a * t * after / total);
            }
            // The end node has no way onward, so its b is 0 and storing it would wipe out the 1
            // set above.
            if (i != lat.n || j != lat.m) beta[lat.node(i, j)] = b;
        }
    }
    return total;
}

// The most probable cut of one pair under `log_theta`; empty when none fits.
std::vector<Graphone> best_cut(const AlignmentPair& pair, const ChunkIndex& index,
                               const std::vector<GraphoneShape>& shapes,
                               const std::vector<double>& log_theta) {
    const Lattice lat{int(pair.letters.size()), int(pair.phonemes.size())};
    const size_t nodes = size_t(lat.n + 1) * (lat.m + 1);
    const double none = -std::numeric_limits<double>::infinity();
    std::vector<double> score(nodes, none);
    // The shape of the last graphone on the best way into each node, enough to walk that way back.
    std::vector<int> shape_in(nodes, -1);
    const uint8_t* x = pair.letters.data();
    const uint8_t* y = pair.phonemes.data();

    score[lat.node(0, 0)] = 0.0;
    for (int i = 0; i <= lat.n; ++i) {
        for (int j = 0; j <= lat.m; ++j) {
            double here = score[lat.node(i, j)];
            if (here == none) continue;
            for (size_t k = 0; k < shapes.size(); ++k) {
                const GraphoneShape& s = shapes[k];
                if (i + s.letters > lat.n || j + s.phonemes > lat.m) continue;
                double lt = log_theta[index.graphone(x + i, s.letters, y + j, s.phonemes)];
                if (lt == none) continue;
                size_t to = lat.node(i + s.letters, j + s.phonemes);
                // The strict comparison lets the earlier way found win a tie, so equal scores are
                // settled by visiting order.
                if (here + lt > score[to]) {
                    score[to] = here + lt;
                    shape_in[to] = int(k);
                }
            }
        }
    }
    std::vector<Graphone> cut;
    if (score[lat.node(lat.n, lat.m)] == none) return cut;
    int i = lat.n, j = lat.m;
    // Walks back from the end. Stepping i and j back first makes them the start of the graphone,
    // as the lookup needs; each step uses up a letter, so the walk ends at (0, 0).
    while (i > 0 || j > 0) {
        const GraphoneShape& s = shapes[shape_in[lat.node(i, j)]];
        i -= s.letters;
        j -= s.phonemes;
        cut.push_back(index.graphone_at(index.graphone(x + i, s.letters, y + j, s.phonemes)));
    }
    return {cut.rbegin(), cut.rend()};
}

}  // namespace

AlignmentResult align(const std::vector<AlignmentPair>& pairs, int letter_count, int phoneme_count,
                      const AlignerOptions& options) {
    // Ids are stored in a uint8_t with 0 kept for "none", hence the limit of 255. These checks
    // come before the index is built because it uses ids as table positions unchecked.
    if (letter_count < 1 || letter_count > 255 || phoneme_count < 1 || phoneme_count > 255)
        throw std::invalid_argument("alignment: letter and phoneme counts must be 1 to 255");
    for (const GraphoneShape& s : options.shapes) {
        if (s.letters < 1 || s.letters > 2 || s.phonemes < 0 || s.phonemes > 2)
            throw std::invalid_argument(
                "alignment: a graphone joins 1-2 letters with 0-2 phonemes");
    }
    for (const AlignmentPair& pair : pairs) {
        for (uint8_t l : pair.letters)
            if (l < 1 || l > letter_count)
                throw std::invalid_argument("alignment: letter id out of range");
        for (uint8_t p : pair.phonemes)
            if (p < 1 || p > phoneme_count)
                throw std::invalid_argument("alignment: phoneme id out of range");
    }

    const ChunkIndex index(pairs, letter_count, phoneme_count);
    // EM starts from graphones of one letter and one phoneme being likelier than the others:
    // on little data an even start can settle on cuts like "C:K+AE1 A:" for CAT.
    std::vector<double> theta(index.graphone_count());
    for (size_t g = 0; g < theta.size(); ++g) {
        const Graphone graphone = index.graphone_at(g);
        theta[g] = graphone.letter_count() == 1 && graphone.phoneme_count() == 1 ? 1.0 : 0.1;
    }
    double start_sum = 0;
    for (double t : theta) start_sum += t;
    for (double& t : theta) t /= start_sum;  // a distribution, so the first likelihood compares
    std::vector<double> counts(index.graphone_count());
    std::vector<long double> alpha, beta;
    AlignmentResult result;

    // Training stops when the gain falls below a fraction of the previous value: at -1000 with a
    // fraction of 1e-5, a gain under 0.01 ends it.
    double previous = -std::numeric_limits<double>::infinity();
    for (int iteration = 0; iteration < options.max_iterations; ++iteration) {
        std::fill(counts.begin(), counts.end(), 0.0);
        double log_likelihood = 0.0;
        for (const AlignmentPair& pair : pairs) {
            long double total = accumulate(pair, index, options.shapes, theta, counts, alpha, beta);
            // A pair without a cut is left out, as the log of 0 would make the whole sum minus
            // infinity.
            if (total > 0.0L) log_likelihood += double(std::log(total));
        }
        double sum = 0.0;
        for (double c : counts) sum += c;
        // Nothing could be counted, for instance with no pairs at all; theta stays as it was
        // rather than being divided by zero.
        if (sum <= 0.0) break;
        // A graphone whose count is 0 drops out for good, since accumulate passes over zero
        // probabilities and never counts it again.
        for (size_t g = 0; g < theta.size(); ++g) theta[g] = counts[g] / sum;
        result.iterations = iteration + 1;
        // The likelihood is that of the estimates the pass started from.
        if (iteration > 0 &&
            log_likelihood - previous < options.min_relative_gain * std::fabs(previous))
            break;
        previous = log_likelihood;
    }

    // Logs are taken once for all pairs. Zero probabilities become minus infinity, the value
    // best_cut tests for to skip a graphone.
    std::vector<double> log_theta(theta.size());
    for (size_t g = 0; g < theta.size(); ++g)
        log_theta[g] = theta[g] > 0 ? std::log(theta[g]) : -std::numeric_limits<double>::infinity();
    result.sequences.reserve(pairs.size());
    // One sequence is pushed for each pair, even an empty one, so that results line up with pairs
    // by position.
    for (const AlignmentPair& pair : pairs)
        result.sequences.push_back(best_cut(pair, index, options.shapes, log_theta));
    return result;
}

}  // namespace g2p
