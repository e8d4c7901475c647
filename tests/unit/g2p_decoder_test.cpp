// The decoder against an exhaustive search over the same model and against the decoder as
// first written, the one-primary-stress rule, and the spellings it turns down.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "decoder.h"
#include "g2p_fixture.h"
#include "g2p_reference_decoder.h"
#include "model.h"
#include "trainer.h"

namespace {

constexpr uint16_t kBegin = 0xFFFF;  // the start of the word in a written-out history

std::vector<uint8_t> train(const std::vector<g2p::LexiconEntry>& entries, int order) {
    g2p::TrainerOptions options;
    options.ngram.order = order;
    return g2p::train_model(entries, options);
}

const std::vector<uint8_t>& fixture_model() {
    static const std::vector<uint8_t> bytes =
        train(g2p::parse_lexicon(g2p_test::kSmallDictionary), 3);
    return bytes;
}

// Scores graphone sequences by the backoff rule straight from the written-out history of
// every state, independently of the decoder's way of tracking them.
class Reference {
  public:
    explicit Reference(const g2p::Model& model) : model_(model) {
        std::vector<std::vector<uint16_t>> history(model.state_count());
        history[model.start_state()] = {kBegin};
        state_of_[{}] = 0;
        state_of_[{kBegin}] = model.start_state();
        for (uint32_t s = 0; s < model.state_count(); ++s) {
            for (uint32_t a = model.first_arc(s); a < model.arcs_end(s); ++a) {
                if (!model.arc_internal(a)) continue;
                history[model.arc_target(a)] = history[s];
                history[model.arc_target(a)].push_back(model.arc_graphone(a));
                state_of_[history[model.arc_target(a)]] = model.arc_target(a);
            }
        }
    }

    // The cost of `token` after `history`: the longest known history that has an arc for it,
    // plus the backoff costs of the longer known histories passed on the way.
    int64_t cost(const std::vector<uint16_t>& history, uint16_t token) const {
        int64_t backoff = 0;
        const size_t longest = std::min<size_t>(history.size(), model_.order() - 1);
        for (size_t k = longest + 1; k-- > 0;) {
            auto it = state_of_.find(std::vector<uint16_t>(history.end() - k, history.end()));
            if (it == state_of_.end()) continue;
            const uint32_t a = model_.find_arc(it->second, token);
            if (a != model_.arcs_end(it->second)) return backoff + model_.arc_cost(a);
            backoff += model_.backoff_cost(it->second);
        }
        return std::numeric_limits<int64_t>::max() / 4;
    }

    // The cheapest cost of the spelling, over every graphone sequence that spells it, with at
    // most one primary stress and exactly one when any sequence has one.
    int64_t best(const std::string& spelling) const {
        // Exhaustive over (history, stresses): the tiny model keeps this small.
        std::map<std::pair<std::vector<uint16_t>, int>, int64_t> paths = {{{{kBegin}, 0}, 0}};
        for (char c : spelling) {
            std::map<std::pair<std::vector<uint16_t>, int>, int64_t> next;
            const auto [lo, hi] = model_.graphones_spelt(model_.letter_id(c), 0);
            for (const auto& [key, cost] : paths) {
                for (uint32_t g = lo; g < hi; ++g) {
                    const int stresses = key.second + model_.primary_stresses(g);
                    if (stresses > 1) continue;
                    std::vector<uint16_t> h = key.first;
                    const int64_t total = cost + this->cost(h, uint16_t(g));
                    h.push_back(uint16_t(g));
                    if (h.size() > model_.order() - 1) h.erase(h.begin());
                    auto [it, fresh] = next.emplace(std::pair{h, stresses}, total);
                    if (!fresh) it->second = std::min(it->second, total);
                }
            }
            paths = std::move(next);
        }
        int64_t best[2] = {std::numeric_limits<int64_t>::max(),
                           std::numeric_limits<int64_t>::max()};
        for (const auto& [key, cost] : paths)
            best[key.second] = std::min(best[key.second], cost + this->cost(key.first, 0));
        return best[1] != std::numeric_limits<int64_t>::max() ? best[1] : best[0];
    }

  private:
    const g2p::Model& model_;
    std::map<std::vector<uint16_t>, uint32_t> state_of_;
};

std::vector<uint8_t> letters_of(const g2p::Model& model, const std::string& spelling) {
    std::vector<uint8_t> letters;
    for (char c : spelling) letters.push_back(model.letter_id(c));
    return letters;
}

// Words of the fixture and words it lacks: the decoder finds the cheapest sequence there is.
TEST(G2pDecoder, FindsTheCheapestSequence) {
    const g2p::Model model(fixture_model());
    const Reference reference(model);
    g2p::Decoder exhaustive(model, {.beam = 100000, .threshold = 1000000000});
    g2p::Decoder beamed(model);
    for (const char* word : {"CAT", "STATION", "KITE", "BOX", "SHOT", "CATION", "TOXIC", "PHOTON",
                             "KINGBAT", "HAPPENING", "AXIS", "Y"}) {
        std::vector<uint8_t> phonemes;
        int64_t cost = 0;
        ASSERT_TRUE(exhaustive.decode(letters_of(model, word), phonemes, &cost)) << word;
        EXPECT_EQ(cost, reference.best(word)) << word;
        int64_t beamed_cost = 0;
        ASSERT_TRUE(beamed.decode(letters_of(model, word), phonemes, &beamed_cost)) << word;
        EXPECT_EQ(beamed_cost, cost) << word << ": the default beam loses nothing on short words";
    }
}

// Words of syllables whose sounds depend on their neighbours, spelt with digraphs too: the
// letters get many graphones, two-letter ones among them, and the shortest histories many arcs
// for each letter, which is where the decoder searches by halves and keeps what it found.
std::vector<g2p::LexiconEntry> syllable_words(uint32_t seed, size_t count) {
    struct Unit {
        const char* spelling;
        const char* sound;
    };
    static const Unit kOnsets[] = {{"B", "B"},   {"D", "D"},   {"F", "F"},   {"G", "G"},
                                   {"K", "K"},   {"L", "L"},   {"M", "M"},   {"N", "N"},
                                   {"P", "P"},   {"R", "R"},   {"S", "S"},   {"T", "T"},
                                   {"CH", "CH"}, {"SH", "SH"}, {"TH", "TH"}, {"PH", "F"}};
    // Each vowel letter's sounds, chosen by the consonant after it.
    static const char* const kVowels[][5] = {{"A", "AE", "EY", "AA", "AH"},
                                             {"E", "EH", "IY", "IH", "AH"},
                                             {"I", "IH", "AY", "IY", "AH"},
                                             {"O", "AA", "OW", "AO", "AH"},
                                             {"U", "AH", "UW", "UH", "Y UW"}};
    uint32_t state = seed;
    auto next = [&state](uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        return (state >> 16) % bound;
    };
    std::vector<g2p::LexiconEntry> words;
    while (words.size() < count) {
        const size_t syllables = 1 + next(3);
        std::vector<size_t> onsets, vowels;
        for (size_t k = 0; k <= syllables; ++k) onsets.push_back(next(16));
        for (size_t k = 0; k < syllables; ++k) vowels.push_back(next(5));
        std::string spelling;
        std::vector<std::string> sounds;
        for (size_t k = 0; k < syllables; ++k) {
            spelling += kOnsets[onsets[k]].spelling;
            sounds.push_back(kOnsets[onsets[k]].sound);
            spelling += kVowels[vowels[k]][0];
            const std::string vowel = kVowels[vowels[k]][1 + onsets[k + 1] % 4];
            const char* stress = k == 0 ? "1" : k + 1 == syllables ? "0" : "2";
            sounds.push_back(vowel.substr(0, vowel.rfind(' ') + 1) +
                             vowel.substr(vowel.rfind(' ') + 1) + stress);
        }
        spelling += kOnsets[onsets[syllables]].spelling;
        sounds.push_back(kOnsets[onsets[syllables]].sound);
        std::vector<std::string> phonemes;
        for (const std::string& sound : sounds) {
            std::istringstream in(sound);
            for (std::string p; in >> p;) phonemes.push_back(p);
        }
        words.push_back({spelling, {phonemes}});
    }
    return words;
}

// The same guess and the same cost as the decoder as first written, over a table of beams,
// thresholds and the stress rule (narrow ones prune at every position), on the small
// dictionary's model and on one whose states have many arcs for a letter and whose graphones
// may spell two letters.
TEST(G2pDecoder, FindsWhatTheReferenceDecoderFinds) {
    g2p::TrainerOptions rich;
    rich.ngram.order = 4;
    rich.aligner.shapes = {{1, 0}, {1, 1}, {1, 2}, {2, 1}};
    const std::vector<uint8_t> models[] = {fixture_model(),
                                           g2p::train_model(syllable_words(7, 600), rich)};

    const g2p::Model rich_model(models[1]);
    size_t most_arcs = 0;
    bool two_letters = false;
    for (uint32_t s = 0; s < rich_model.state_count(); ++s) {
        std::map<uint8_t, size_t> by_letter;
        for (uint32_t a = rich_model.first_arc(s); a < rich_model.arcs_end(s); ++a) {
            const g2p::Graphone g = rich_model.graphone(rich_model.arc_graphone(a));
            most_arcs = std::max(most_arcs, ++by_letter[g.letters[0]]);
            two_letters |= g.letters[1] != 0;
        }
    }
    ASSERT_GT(most_arcs, 8u) << "the rich model must have a state with many arcs for a letter";
    ASSERT_TRUE(two_letters);

    std::vector<std::string> spellings = {"CAT",  "STATION", "KINGBAT",  "HAPPENING", "Y",
                                          "AXIS", "PHOTON",  "SHIPMATE", "TOUGHEST"};
    for (const g2p::LexiconEntry& e : syllable_words(7, 40)) spellings.push_back(e.word);
    for (const g2p::LexiconEntry& e : syllable_words(99, 60)) spellings.push_back(e.word);
    spellings.push_back("CHATHASHUPHITHOSHECHUPHAMASHOTHE");
    spellings.push_back(std::string(g2p::Decoder::kMaxLetters, 'A'));

    const g2p::DecoderOptions settings[] = {
        {},
        {.beam = 1},
        {.beam = 3, .threshold = 1500},
        {.beam = 8, .threshold = 300},
        {.beam = 32, .threshold = 0},
        {.beam = 200, .threshold = 100000},
        {.beam = 5, .one_primary_stress = false},
    };
    for (const std::vector<uint8_t>& bytes : models) {
        const g2p::Model model(bytes);
        for (const g2p::DecoderOptions& options : settings) {
            g2p::Decoder decoder(model, options);
            g2p_test::ReferenceDecoder reference(model, options);
            for (const std::string& spelling : spellings) {
                std::vector<uint8_t> letters;
                for (char c : spelling) letters.push_back(model.letter_id(c));
                std::vector<uint8_t> got, want;
                int64_t got_cost = -1, want_cost = -1;
                const bool found = decoder.decode(letters, got, &got_cost);
                ASSERT_EQ(found, reference.decode(letters, want, &want_cost))
                    << spelling << " beam " << options.beam;
                EXPECT_EQ(got, want)
                    << spelling << " beam " << options.beam << " threshold " << options.threshold;
                EXPECT_EQ(got_cost, want_cost) << spelling << " beam " << options.beam;
            }
        }
    }
}

TEST(G2pDecoder, GuessesTheWordsItWasTrainedOn) {
    const g2p::Model model(fixture_model());
    g2p::Decoder decoder(model);
    std::string phonemes;
    struct Case {
        const char* spelling;
        const char* phonemes;
    };
    for (const Case& c :
         {Case{"CAT", "K AE1 T"}, Case{"cat", "K AE1 T"}, Case{"Station", "S T EY1 SH AH0 N"},
          Case{"BOX", "B AA1 K S"}, Case{"PHONE", "F OW1 N"}}) {
        ASSERT_TRUE(decoder.guess(c.spelling, phonemes)) << c.spelling;
        EXPECT_EQ(phonemes, c.phonemes) << c.spelling;
    }
}

TEST(G2pDecoder, TurnsDownWhatItCannotSpell) {
    const g2p::Model model(fixture_model());
    g2p::Decoder decoder(model);
    std::string phonemes = "left over";
    EXPECT_FALSE(decoder.guess("", phonemes));
    EXPECT_EQ(phonemes, "");
    for (const char* spelling : {"CAT1", "DON'T", "CAF\xC3\xA9", "A B", "\x01"})
        EXPECT_FALSE(decoder.guess(spelling, phonemes)) << spelling;
    const std::string longest(g2p::Decoder::kMaxLetters, 'A');
    EXPECT_TRUE(decoder.guess(longest, phonemes));
    EXPECT_FALSE(decoder.guess(longest + "A", phonemes));
    std::vector<uint8_t> out;
    EXPECT_FALSE(decoder.decode(std::vector<uint8_t>{}, out));
    EXPECT_FALSE(decoder.decode(std::vector<uint8_t>{0}, out));
    EXPECT_FALSE(decoder.decode(std::vector<uint8_t>{27}, out));
}

// Trained on words with two primary stresses, the model would give a new word two or more;
// the rule allows exactly one, and none only where no vowel can carry it.
TEST(G2pDecoder, OnePrimaryStress) {
    const std::vector<g2p::LexiconEntry> entries = {{"ABA", {{"AA1", "B", "AA1"}}},
                                                    {"ABAB", {{"AA1", "B", "AA1", "B"}}},
                                                    {"BAB", {{"B", "AA1", "B"}}},
                                                    {"AB", {{"AA1", "B"}}},
                                                    {"BA", {{"B", "AA1"}}},
                                                    {"A", {{"AH0"}}},
                                                    {"BB", {{"B", "B"}}}};
    const std::vector<uint8_t> bytes = train(entries, 3);
    const g2p::Model model(bytes);
    g2p::Decoder free(model, {.one_primary_stress = false});
    g2p::Decoder ruled(model);
    std::string phonemes;
    ASSERT_TRUE(free.guess("ABABA", phonemes));
    EXPECT_EQ(std::count(phonemes.begin(), phonemes.end(), '1'), 3) << phonemes;
    ASSERT_TRUE(ruled.guess("ABABA", phonemes));
    EXPECT_EQ(std::count(phonemes.begin(), phonemes.end(), '1'), 1) << phonemes;
    ASSERT_TRUE(ruled.guess("BBB", phonemes));
    EXPECT_EQ(phonemes, "B B B");
}

}  // namespace
