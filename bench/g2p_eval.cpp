// g2p_eval: tests a guessing model trained with --hold-out on the held-out tenth of the
// dictionary's words (or, with --words, one trained with --hold-out-list on the words listed
// in that file), and times its guessing.
//
//   g2p_eval [--words FILE] [--judge WEIGHTS JUDGED] MODEL DICTIONARY [GUESSES]
//
// A guess is right when it equals one of the word's pronunciations, symbol for symbol (stress
// included); "no stress" compares with the stress digits removed. The phoneme error is the
// edit distance to the closest pronunciation over that pronunciation's length, summed over
// the words. GUESSES receives "WORD<TAB>guess" for each held-out word (empty when none).
// G2P_BEAM and G2P_THRESHOLD in the environment change the decoder's beam and threshold, to
// weigh speed against accuracy. --judge also guesses with the judge of WEIGHTS choosing among
// the model's candidates, as the tool does, and writes those guesses to JUDGED; it tells how
// often the judge overruled the model's first choice. G2P_CANDIDATES, G2P_JUDGE_WEIGHT,
// G2P_LENGTH_WEIGHT and G2P_MARGIN change the judge's tuned settings, for trying others.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "decoder.h"
#include "judge.h"
#include "lexicon.h"
#include "model.h"
#include "scorer.h"

namespace {

// Binary mode hands back the bytes exactly as stored, which the model and the judge's weights
// need. Throws when the file cannot be opened, and main's handler turns that into exit status 1;
// an empty file gives an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs of white space count as one separator, so no symbol is ever empty and an empty guess
// becomes an empty list.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string s; in >> s;) out.push_back(s);
    return out;
}

// Takes its list by value, so the caller's symbols keep their digits for the stressed score. One
// final digit at most is dropped: "AH0" and "AH1" both become "AH", and "B" stays.
std::vector<std::string> without_stress(std::vector<std::string> symbols) {
    for (std::string& s : symbols)
        if (!s.empty() && s.back() >= '0' && s.back() <= '9') s.pop_back();
    return symbols;
}

// Counts the fewest insertions, deletions and substitutions of whole symbols, keeping a single row
// of the usual table. For K AE1 T against K AH0 T S the row goes 0 1 2 3 4, then 1 0 1 2 3, 2 1 1
// 2 3 and 3 2 2 1 2, so the distance is 2.
size_t edit_distance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // Holds the previous row's value one column to the left, which the row no longer has once
        // that column is overwritten; row[j] must be saved in `up` before it is replaced.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// Running totals over the words of one comparison. `edits` and `length` are summed before
// dividing, so long words weigh more in the phoneme error than short ones.
struct Score {
    size_t words = 0, wrong = 0, edits = 0, length = 0;
    // Needs at least one pronunciation in `refs`: `best` starts at SIZE_MAX so that the first one
    // always replaces it, and with none that value would go into the totals.
    void add(const std::vector<std::string>& guess,
             const std::vector<std::vector<std::string>>& refs) {
        ++words;
        size_t best = SIZE_MAX, best_length = 0;
        for (const auto& ref : refs) {
            size_t d = edit_distance(guess, ref);
            // Among equally close pronunciations the longest sets the length, so the result does
            // not depend on their order. With distance 1 to both a 3-symbol and a 4-symbol
            // pronunciation, 1 edit over 4 symbols is counted.
            if (d < best || (d == best && ref.size() > best_length)) {
                best = d;
                best_length = ref.size();
            }
        }
        wrong += best != 0;
        edits += best;
        length += best_length;
    }
    // Multiplying by 100.0 first makes the division a floating-point one: 1 wrong of 8 prints
    // 12.50, where whole numbers would give 0.
    void print(const char* name) const {
        std::printf("%-10s word error %6.2f %% (%zu of %zu), phoneme error %5.2f %% (%zu of %zu)\n",
                    name, 100.0 * wrong / words, wrong, words, 100.0 * edits / length, edits,
                    length);
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::string words_file, judge_file, judged_file;
    // Options must come before the file names. Each one is consumed by moving argv forward, so
    // after the loop argv[1] is MODEL, argv[2] DICTIONARY and argv[3] GUESSES, whichever options
    // were given.
    while (argc >= 3) {
        if (std::string(argv[1]) == "--words") {
            words_file = argv[2];
            argc -= 2;
            argv += 2;
        } else if (std::string(argv[1]) == "--judge" && argc >= 4) {
            judge_file = argv[2];
            judged_file = argv[3];
            argc -= 3;
            argv += 3;
        } else {
            break;
        }
    }
    if (argc < 3 || argc > 4) {
        std::cerr << "usage: g2p_eval [--words FILE] [--judge WEIGHTS JUDGED] MODEL DICTIONARY "
                     "[GUESSES]\n";
        return 2;
    }
    try {
        std::unordered_set<std::string> listed;
        if (!words_file.empty()) {
            std::istringstream list(read_file(words_file));
            // A line is taken whole as one word, so blanks or a carriage return at its end would
            // keep it from matching the dictionary's word.
            for (std::string word; std::getline(list, word);)
                if (!word.empty()) listed.insert(word);
        }
        // The model is handed a pointer into this string, so the string is declared first and
        // outlives it.
        const std::string model_bytes = read_file(argv[1]);
        const g2p::Model model(
            {reinterpret_cast<const uint8_t*>(model_bytes.data()), model_bytes.size()});
        g2p::DecoderOptions decoder_options;
        // An unset variable keeps the decoder's default; text that is not a number reads as 0.
        if (const char* beam = std::getenv("G2P_BEAM")) decoder_options.beam = std::atoi(beam);
        if (const char* t = std::getenv("G2P_THRESHOLD")) decoder_options.threshold = std::atoi(t);
        g2p::Decoder decoder(model, decoder_options);
        std::vector<g2p::LexiconEntry> test;
        // The choice hangs on whether --words was given, not on `listed` being filled: an empty
        // list file selects no words instead of falling back to the held-out tenth.
        for (g2p::LexiconEntry& e : g2p::parse_lexicon(read_file(argv[2])))
            if (words_file.empty() ? g2p::is_held_out(e.word) : listed.count(e.word) != 0)
                test.push_back(std::move(e));

        Score stressed, plain;
        size_t no_guess = 0;
        std::vector<std::string> guesses(test.size());
        std::string guess;
        for (size_t i = 0; i < test.size(); ++i) {
            // A word without a guess is still scored and kept, so it stays in the error rates and
            // `guesses` lines up with `test` index by index.
            if (!decoder.guess(test[i].word, guess)) ++no_guess;
            guesses[i] = guess;
            std::vector<std::string> symbols = split(guess);
            stressed.add(symbols, test[i].pronunciations);
            std::vector<std::vector<std::string>> refs;
            for (const auto& p : test[i].pronunciations) refs.push_back(without_stress(p));
            plain.add(without_stress(symbols), refs);
        }
        std::printf("model:     %zu bytes, order %u, %u graphones, %u states, %u arcs\n",
                    model_bytes.size(), model.order(), model.graphone_count() - 1,
                    model.state_count(), model.arc_count());
        std::printf("test:      %zu held-out words, %zu without a guess\n", test.size(), no_guess);
        stressed.print("stress:");
        plain.print("no stress:");

        // Speed: every held-out word guessed, best of five rounds, by the clock on the wall and
        // by processor time (which a busy machine disturbs less).
        double best_wall = 1e9, best_cpu = 1e9;
        // Other work on the machine can only add time, so the smallest figure is the closest to
        // the true cost. The results were saved above, and these rounds overwrite only the scratch
        // `guess`.
        for (int round = 0; round < 5; ++round) {
            const auto start = std::chrono::steady_clock::now();
            const std::clock_t cpu_start = std::clock();
            for (const g2p::LexiconEntry& e : test) decoder.guess(e.word, guess);
            best_cpu = std::min(best_cpu, double(std::clock() - cpu_start) / CLOCKS_PER_SEC);
            best_wall = std::min(
                best_wall,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        std::printf(
            "speed:     %.0f words/s (%zu words in %.3f s, best of 5); %.0f words per processor "
            "second\n",
            test.size() / best_wall, test.size(), best_wall, test.size() / best_cpu);

        if (!judge_file.empty()) {
            const std::string weights = read_file(judge_file);
            g2p::Scorer scorer({reinterpret_cast<const uint8_t*>(weights.data()), weights.size()});
            const char* candidates = std::getenv("G2P_CANDIDATES");
            const char* weight = std::getenv("G2P_JUDGE_WEIGHT");
            const char* length = std::getenv("G2P_LENGTH_WEIGHT");
            const char* margin = std::getenv("G2P_MARGIN");
            // Settings not named in the environment are passed back at their current values: with
            // only G2P_CANDIDATES set, the weights and the margin stay as they were. This happens
            // before the judge is built on the scorer.
            if (candidates || weight || length || margin)
                scorer.retune(scorer.ngram_weight(),
                              weight ? float(std::atof(weight)) : scorer.judge_weight(),
                              candidates ? uint32_t(std::atoi(candidates)) : scorer.candidates(),
                              length ? float(std::atof(length)) : scorer.length_weight(),
                              margin ? float(std::atof(margin)) : scorer.margin());
            g2p::Judge judge(decoder, scorer);
            Score judged_stressed, judged_plain;
            size_t overruled = 0;
            std::vector<std::string> judged(test.size());
            for (size_t i = 0; i < test.size(); ++i) {
                // Reset for each word, so that an earlier overruling cannot be counted again.
                bool changed = false;
                judge.guess(test[i].word, guess, &changed);
                overruled += changed;
                judged[i] = guess;
                std::vector<std::string> symbols = split(guess);
                judged_stressed.add(symbols, test[i].pronunciations);
                std::vector<std::vector<std::string>> refs;
                for (const auto& p : test[i].pronunciations) refs.push_back(without_stress(p));
                judged_plain.add(without_stress(symbols), refs);
            }
            std::printf(
                "judge:     %zu bytes, %u candidates, judge weight %.2f; overruled the "
                "model's first choice for %zu words (%.2f %%)\n",
                weights.size(), scorer.candidates(), scorer.judge_weight(), overruled,
                100.0 * overruled / test.size());
            judged_stressed.print("stress:");
            judged_plain.print("no stress:");
            // These hide the outer variables of the same names, so the judged speed starts afresh
            // and is not compared with the decoder's own times.
            double best_wall = 1e9, best_cpu = 1e9;
            for (int round = 0; round < 3; ++round) {
                const auto start = std::chrono::steady_clock::now();
                const std::clock_t cpu_start = std::clock();
                for (const g2p::LexiconEntry& e : test) judge.guess(e.word, guess);
                best_cpu = std::min(best_cpu, double(std::clock() - cpu_start) / CLOCKS_PER_SEC);
                best_wall =
                    std::min(best_wall,
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                                 .count());
            }
            std::printf(
                "speed:     %.0f words/s judged (best of 3); %.0f words per processor "
                "second\n",
                test.size() / best_wall, test.size() / best_cpu);
            // When the file cannot be opened the stream is already in a failed state and the
            // writes do nothing, so the one check after the loop reports that too.
            std::ofstream out(judged_file, std::ios::binary);
            for (size_t i = 0; i < test.size(); ++i)
                out << test[i].word << '\t' << judged[i] << '\n';
            if (!out) throw std::runtime_error("cannot write " + judged_file);
        }

        // argc no longer counts the options, so 4 means that GUESSES was given. It receives the
        // decoder's own guesses, even with --judge, and is not written when the judge's part
        // throws.
        if (argc == 4) {
            std::ofstream out(argv[3], std::ios::binary);
            for (size_t i = 0; i < test.size(); ++i)
                out << test[i].word << '\t' << guesses[i] << '\n';
            if (!out) throw std::runtime_error(std::string("cannot write ") + argv[3]);
        }
    } catch (const std::exception& e) {
        std::cerr << "g2p_eval: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
