// Training a guessing model from dictionary entries: align spellings with pronunciations,
// estimate an n-gram model over the graphones, compile it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "aligner.h"
#include "lexicon.h"
#include "ngram.h"

namespace g2p {

// The settings the shipped model is trained with (bench/README.md shows how they were chosen).
struct TrainerOptions {
    AlignerOptions aligner;
    NgramOptions ngram{.order = 8, .min_counts = {}, .prune_threshold = 2e-8};
    bool hold_out = false;  // leave out the held-out tenth of the words (for evaluation)
    // Words left out as well: a test set chosen by what the words are rather than by hash.
    std::unordered_set<std::string> held_out_words;
};

struct TrainingReport {
    size_t words = 0;           // words trained on
    size_t pronunciations = 0;  // their pronunciations that could be aligned
    size_t unaligned = 0;       // pronunciations no cut fits (skipped)
    size_t graphones = 0;
    int iterations = 0;
    size_t states = 0, arcs = 0;
};

// The bytes a spelling is made of: A to Z and the marks that stand inside dictionary words.
// Words holding anything else (digits) are not trained on, and the model cannot guess them.
bool is_spelling_byte(unsigned char byte);

// The model's bytes. Deterministic: the same entries and options give the same bytes. Throws
// std::invalid_argument when nothing is left to train on.
std::vector<uint8_t> train_model(const std::vector<LexiconEntry>& entries,
                                 const TrainerOptions& options, TrainingReport* report = nullptr);

}  // namespace g2p
