// The decoder against an exhaustive search over the same model, the one-primary-stress rule,
// and the spellings it turns down.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "decoder.h"
#include "g2p_fixture.h"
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
