// The guessing model trained during the build and the judge's weights (data/g2p-scorer.bin),
// carried inside the module itself.
#pragma once

#include <cstdint>
#include <span>

namespace g2p {

std::span<const uint8_t> builtin_model();
std::span<const uint8_t> builtin_scorer();

}  // namespace g2p
