// Many-to-many alignment of spellings with pronunciations by expectation maximisation: the
// joint probabilities of graphones are re-estimated from the expected counts over every way
// of cutting a word into graphones, then each word is cut the most probable way.
#pragma once

#include <cstdint>
#include <vector>

#include "graphone.h"

namespace g2p {

struct AlignmentPair {
    std::vector<uint8_t> letters;   // ids 1..letter_count
    std::vector<uint8_t> phonemes;  // ids 1..phoneme_count
};

// The shapes a graphone may take: letters and phonemes it joins. A letter may be silent, a
// phoneme never stands without a letter.
struct GraphoneShape {
    int letters;
    int phonemes;
};

struct AlignerOptions {
    // One letter each: two-letter graphones cost more in accuracy than they save in length.
    std::vector<GraphoneShape> shapes = {{1, 0}, {1, 1}, {1, 2}};
    int max_iterations = 30;
    double min_relative_gain = 1e-5;  // stop once the log likelihood improves by less
};

struct AlignmentResult {
    // The graphones of each pair in order; empty for a pair that no cut fits (more phonemes
    // than two for each letter).
    std::vector<std::vector<Graphone>> sequences;
    int iterations = 0;
};

AlignmentResult align(const std::vector<AlignmentPair>& pairs, int letter_count, int phoneme_count,
                      const AlignerOptions& options = {});

}  // namespace g2p
