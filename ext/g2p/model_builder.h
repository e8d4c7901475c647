// Turns an n-gram model over graphone tokens into the automaton the decoder walks.
#pragma once

#include "model.h"
#include "ngram.h"

namespace g2p {

// Fills the codebook, states, arcs and start state of `contents` from `ngram`, whose token t
// stands for contents.graphones[t] (token 0, the end of the word, for graphone 0). A state is
// the empty history or a history that some kept gram continues. Backoff costs are quantised
// to 256 levels.
void build_automaton(const NgramModel& ngram, ModelContents& contents);

// 256 levels for `values`: the means of equally filled ranges of the sorted values.
std::array<int32_t, 256> make_codebook(std::vector<int32_t> values);

// The code of the level nearest to `value` (the lower one on a tie).
uint8_t nearest_code(const std::array<int32_t, 256>& codebook, int32_t value);

}  // namespace g2p
