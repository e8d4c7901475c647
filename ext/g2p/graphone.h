// A graphone: one or two letters of a spelling joined with the zero, one or two phonemes they
// stand for. Letters and phonemes are small ids counted from 1; 0 marks an unused place.
#pragma once

#include <cstdint>
#include <tuple>

namespace g2p {

struct Graphone {
    uint8_t letters[2] = {0, 0};
    uint8_t phonemes[2] = {0, 0};

    int letter_count() const { return (letters[0] != 0) + (letters[1] != 0); }
    int phoneme_count() const { return (phonemes[0] != 0) + (phonemes[1] != 0); }

    // Letters first: all graphones of one letter chunk are neighbours in this order.
    auto order_key() const { return std::tuple(letters[0], letters[1], phonemes[0], phonemes[1]); }
    bool operator<(const Graphone& other) const { return order_key() < other.order_key(); }
    bool operator==(const Graphone& other) const { return order_key() == other.order_key(); }
};

}  // namespace g2p
