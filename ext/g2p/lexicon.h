// The pronunciation dictionary source as training material: words with all their listed
// pronunciations, and the fixed split of words into a training part and a held-out tenth.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace g2p {

struct LexiconEntry {
    std::string word;                                      // upper case, variant marks removed
    std::vector<std::vector<std::string>> pronunciations;  // phoneme symbols, in source order
};

// The entries of a dictionary source in the builder's line format: lines that begin with a
// capital letter, the word, two blanks, the phoneme symbols. A word's variant lines join its
// entry, which stands where the word first appears. Lines of any other form are skipped.
std::vector<LexiconEntry> parse_lexicon(std::string_view text);

// 32-bit FNV-1a of the word's bytes: the split below depends on nothing else.
uint32_t word_hash(std::string_view word);

// The tenth of the words kept out of training when a model is evaluated.
bool is_held_out(std::string_view word);

}  // namespace g2p
