// The guesser's reading of the dictionary source and its fixed split of the words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lexicon.h"

namespace {

using Pronunciations = std::vector<std::vector<std::string>>;

TEST(G2pLexicon, ReadsEntriesAsTheBuilderCutsThem) {
    const char text[] =
        ";;; a comment\n"
        "ABANDON  AH0 B AE1 N D AH0 N\r\n"  // CR LF: the CR is no symbol
        "A(1)  EY1\n"                       // a variant before its main line starts the entry
        "A  AH0\n"
        "TAB\tT AE1 B\n"      // no pair of blanks: not an entry
        "lower  L OW1 ER0\n"  // not a capital letter
        "'BOUT  B AW1 T\n"
        "FOUR    F AO1 R\n"  // four blanks: an empty phoneme field
        "EMPTY  \n"
        "READ  R IY1 D\n"
        "READ(1)  R EH1 D  # a remark after a second pair of blanks\n"
        "A.S(2)  EY1  Z\n"
        "LAST  L AE1 S T";  // no line feed at the end
    const std::vector<g2p::LexiconEntry> entries = g2p::parse_lexicon(text);
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].word, "ABANDON");
    EXPECT_EQ(entries[0].pronunciations,
              (Pronunciations{{"AH0", "B", "AE1", "N", "D", "AH0", "N"}}));
    EXPECT_EQ(entries[1].word, "A");
    EXPECT_EQ(entries[1].pronunciations, (Pronunciations{{"EY1"}, {"AH0"}}));
    EXPECT_EQ(entries[2].word, "READ");
    EXPECT_EQ(entries[2].pronunciations, (Pronunciations{{"R", "IY1", "D"}, {"R", "EH1", "D"}}));
    EXPECT_EQ(entries[3].word, "A.S");
    EXPECT_EQ(entries[3].pronunciations, (Pronunciations{{"EY1"}}));
    EXPECT_EQ(entries[4].word, "LAST");
    EXPECT_EQ(entries[4].pronunciations, (Pronunciations{{"L", "AE1", "S", "T"}}));
}

TEST(G2pLexicon, VariantMarksGoWhereverTheyStand) {
    const auto entries = g2p::parse_lexicon("X(1)Y(2)  K\nXY  S\nX(A)  Z\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].word, "XY");
    EXPECT_EQ(entries[0].pronunciations.size(), 2u);
    EXPECT_EQ(entries[1].word, "X(A)") << "only a digit makes a variant mark";
}

// 32-bit FNV-1a: the published test values, so the split never depends on anything else.
TEST(G2pLexicon, HashIsFnv1a) {
    EXPECT_EQ(g2p::word_hash(""), 0x811c9dc5u);
    EXPECT_EQ(g2p::word_hash("a"), 0xe40c292cu);
    EXPECT_EQ(g2p::word_hash("foobar"), 0xbf9cf968u);
}

TEST(G2pLexicon, HoldsOutATenthOfTheWords) {
    size_t held = 0;
    const size_t words = 20000;
    for (size_t i = 0; i < words; ++i) {
        const std::string word = "W" + std::to_string(i * 7919);
        EXPECT_EQ(g2p::is_held_out(word), g2p::word_hash(word) % 10 == 0);
        held += g2p::is_held_out(word);
    }
    EXPECT_NEAR(double(held) / words, 0.1, 0.01);
}

}  // namespace
