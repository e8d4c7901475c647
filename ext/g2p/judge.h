// Guesses made by the n-gram model and judged by the scorer: the decoder's best candidates,
// each weighed by its model cost and by how well the scorer's frames spell it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decoder.h"
#include "scorer.h"

namespace g2p {

// The candidate with the least weighted sum of its model cost (thousandths of log10, as the
// model has them) and its judge cost (natural log), less the length weight for each of its
// phonemes; the earliest among equals, and the first when the judge can score none of them.
struct Weights {
    float model = 1, judge = 0, length = 0;
};
size_t choose_candidate(std::span<const int64_t> model_costs, std::span<const double> judge_costs,
                        std::span<const uint32_t> lengths, Weights weights);

// Whether the judge is asked at all: there are candidates to choose from, and the second costs
// the model at most `margin` more than the first (elsewhere the first is taken).
bool worth_judging(std::span<const Decoder::Scored> candidates, float margin);

class Judge {
  public:
    // Both must outlive the judge; one judge serves one thread.
    Judge(Decoder& decoder, Scorer& scorer);

    // As Decoder::guess, the judged candidate. `overruled`, when given, tells whether it is
    // not the model's own first choice.
    bool guess(std::string_view spelling, std::string& phonemes, bool* overruled = nullptr);
    // guess() for each of `spellings`, the judge's work for all of them together: what it
    // gives each is what guess() gives it alone. `overruled` may be empty.
    void guess_many(std::span<const std::string_view> spellings, std::span<std::string> phonemes,
                    std::span<bool> found, std::span<bool> overruled = {});

  private:
    Decoder& decoder_;
    Scorer& scorer_;
    std::vector<uint16_t> scorer_phoneme_;  // by model phoneme id: the scorer's, 0 for none
    std::vector<uint8_t> letters_;
    // By word of the words guessed together.
    std::vector<std::vector<uint8_t>> scorer_letters_;
    std::vector<std::vector<Decoder::Scored>> candidates_;
    std::vector<size_t> chosen_, judged_;
    std::vector<std::vector<float>> frames_;  // by judged word, in judged_'s order
    std::vector<std::span<const uint8_t>> group_letters_;
    std::vector<double> probabilities_, judge_costs_;
    std::vector<int64_t> model_costs_;
    std::vector<uint32_t> lengths_;
    std::vector<uint16_t> labels_;
};

}  // namespace g2p
