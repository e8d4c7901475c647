// Alignment of spellings with pronunciations into graphones.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "aligner.h"
#include "g2p_fixture.h"
#include "lexicon.h"

namespace {

// The fixture dictionary as alignment pairs, with the symbol tables to read results back.
struct Pairs {
    // `pairs` and `words` run in parallel: index i means the same pronunciation in both, and in
    // the sequences that align returns.
    std::vector<g2p::AlignmentPair> pairs;
    std::vector<std::string> words;          // spelling of each pair
    std::vector<std::string> phoneme_names;  // by id, [0] unused
    std::map<std::string, uint8_t> phoneme_ids;
};

// Each pronunciation becomes its own pair, so a word with two of them appears twice in `words`.
Pairs fixture_pairs() {
    Pairs p;
    // Takes up index 0, so real ids begin at 1 and 0 can mark an unused slot in a graphone.
    p.phoneme_names.push_back("");
    for (const auto& e : g2p::parse_lexicon(g2p_test::kSmallDictionary)) {
        // Letter ids are c - 'A' + 1, which stays within 1 to 26 only for capital letters; other
        // words are left out.
        if (e.word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos) continue;
        for (const auto& pron : e.pronunciations) {
            g2p::AlignmentPair pair;
            for (char c : e.word) pair.letters.push_back(uint8_t(c - 'A' + 1));
            for (const std::string& symbol : pron) {
                // The next id is the current size of the name table, so the first symbol gets 1. A
                // known symbol keeps its id and adds no name, which keeps both tables in step.
                auto [it, fresh] = p.phoneme_ids.emplace(symbol, uint8_t(p.phoneme_names.size()));
                if (fresh) p.phoneme_names.push_back(symbol);
                pair.phonemes.push_back(it->second);
            }
            p.pairs.push_back(pair);
            p.words.push_back(e.word);
        }
    }
    return p;
}

// A cut written out: "C:K A:AE1 T:T", a silent letter as "E:".
std::string written(const std::vector<g2p::Graphone>& cut, const Pairs& p) {
    std::string text;
    for (const g2p::Graphone& g : cut) {
        if (!text.empty()) text += ' ';
        for (uint8_t l : g.letters)
            if (l) text += char('A' + l - 1);
        text += ':';
        // Zero slots write nothing, so a silent letter ends at its colon, and a second phoneme is
        // joined with a plus, as in "X:K+S".
        for (int k = 0; k < 2; ++k) {
            if (!g.phonemes[k]) continue;
            if (k) text += '+';
            text += p.phoneme_names[g.phonemes[k]];
        }
    }
    return text;
}

// Joining the graphones of a cut must give back the input exactly, with nothing lost, added or
// reordered. The phoneme count passed is one less than the table size because of the placeholder
// at 0.
TEST(G2pAlign, EveryCutSpellsTheWordAndSaysThePronunciation) {
    const Pairs p = fixture_pairs();
    const g2p::AlignmentResult result = g2p::align(p.pairs, 26, int(p.phoneme_names.size() - 1));
    ASSERT_EQ(result.sequences.size(), p.pairs.size());
    EXPECT_GT(result.iterations, 1);
    for (size_t i = 0; i < p.pairs.size(); ++i) {
        std::vector<uint8_t> letters, phonemes;
        for (const g2p::Graphone& g : result.sequences[i]) {
            // Phonemes may be absent from a graphone, but letters may not: each sound has to hang
            // on some letter.
            ASSERT_GE(g.letter_count(), 1);
            for (uint8_t l : g.letters)
                if (l) letters.push_back(l);
            for (uint8_t ph : g.phonemes)
                if (ph) phonemes.push_back(ph);
        }
        EXPECT_EQ(letters, p.pairs[i].letters) << p.words[i];
        EXPECT_EQ(phonemes, p.pairs[i].phonemes) << p.words[i];
    }
}

TEST(G2pAlign, CutsThatOnlyOneWayMakesSense) {
    const Pairs p = fixture_pairs();
    const g2p::AlignmentResult result = g2p::align(p.pairs, 26, int(p.phoneme_names.size() - 1));
    std::map<std::string, std::string> cuts;
    // emplace keeps the first cut of a word, so later pronunciations of the same spelling do not
    // replace it.
    for (size_t i = 0; i < p.pairs.size(); ++i)
        cuts.emplace(p.words[i], written(result.sequences[i], p));
    EXPECT_EQ(cuts["CAT"], "C:K A:AE1 T:T");
    EXPECT_EQ(cuts["BOX"], "B:B O:AA1 X:K+S");
    EXPECT_EQ(cuts["KITE"], "K:K I:AY1 T:T E:");
    EXPECT_EQ(cuts["TAXI"], "T:T A:AE1 X:K+S I:IY0");
}

// The failed pair keeps its place as an empty sequence, so results still line up with the input by
// index.
TEST(G2pAlign, APairNoCutFitsIsLeftEmpty) {
    // One letter cannot stand for three phonemes; the other pair still aligns.
    const std::vector<g2p::AlignmentPair> pairs = {{{1}, {1, 2, 3}}, {{1, 2}, {1, 2}}};
    const g2p::AlignmentResult result = g2p::align(pairs, 2, 3);
    EXPECT_TRUE(result.sequences[0].empty());
    EXPECT_EQ(result.sequences[1].size(), 2u);
}

// Compares whole sequences exactly, so a choice between equal cuts must also come out the same on
// each run.
TEST(G2pAlign, SameInputSameCuts) {
    const Pairs p = fixture_pairs();
    const int phonemes = int(p.phoneme_names.size() - 1);
    EXPECT_EQ(g2p::align(p.pairs, 26, phonemes).sequences,
              g2p::align(p.pairs, 26, phonemes).sequences);
}

// With two letters and one phoneme, valid ids are 1 to 2 and 1. The calls try letter 0, letter 3,
// phoneme 2 and an alphabet of no letters.
TEST(G2pAlign, RefusesIdsAndShapesOutOfRange) {
    const std::vector<g2p::AlignmentPair> good = {{{1, 2}, {1}}};
    EXPECT_THROW(g2p::align({{{0}, {1}}}, 2, 1), std::invalid_argument);
    EXPECT_THROW(g2p::align({{{3}, {1}}}, 2, 1), std::invalid_argument);
    EXPECT_THROW(g2p::align({{{1}, {2}}}, 2, 1), std::invalid_argument);
    EXPECT_THROW(g2p::align(good, 0, 1), std::invalid_argument);
    // The pair and the counts are valid here, so the shape alone causes the refusal: no letters,
    // three letters, three phonemes, or a negative phoneme count.
    for (const g2p::GraphoneShape bad : {g2p::GraphoneShape{0, 1}, {3, 1}, {1, 3}, {1, -1}}) {
        g2p::AlignerOptions options;
        options.shapes = {bad};
        EXPECT_THROW(g2p::align(good, 2, 1, options), std::invalid_argument);
    }
}

}  // namespace
