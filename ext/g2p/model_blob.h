// The guessing model trained during the build, carried inside the module itself.
#pragma once

#include <cstdint>
#include <span>

namespace g2p {

std::span<const uint8_t> builtin_model();

}  // namespace g2p
