// The judge between the guessing model's candidates: a small Transformer encoder that reads a
// word's letters once and gives, for each letter, a few frames of phoneme log-probabilities
// (CTC, with a blank); a candidate is scored by the probability of all the frame paths that
// spell it. Trained by scripts/g2p_scorer.py, which also writes the weights file read here.
//
// Weights file (little-endian):
//   header   "TQSCORE1", then u32: letters L, phonemes P, width D, heads H, inner width F,
//            layers N, frames per letter R, distances M; f32 n-gram weight, f32 judge weight,
//            u32 candidates, f32 length weight, f32 margin, then 3 u32 0
//   letters  L bytes: the spelling byte of letter ids 1..L, padded to a multiple of 4
//   phonemes P names of 8 bytes, NUL-padded: the symbols of phoneme ids 1..P (0 is the blank)
//   weights  fp16, each matrix as out x in: letters (L+1) x D, positions from the start M x D,
//            from the end M x D; for each layer norm1 D, D; qkv 3D x D, 3D; out D x D, D;
//            norm2 D, D; ff1 F x D, F; ff2 D x F, D; then norm D, D; output R(P+1) x D, R(P+1)
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model.h"

namespace g2p {

inline constexpr char kScorerMagic[8] = {'T', 'Q', 'S', 'C', 'O', 'R', 'E', '1'};

// The little-endian half-precision numbers of `halves` as floats, exactly; with `processor`,
// by the processor's own conversion where it has one (the tests compare both ways).
void halves_to_floats(std::span<const uint8_t> halves, float* out, bool processor = true);

class Scorer {
  public:
    // Checks the sizes in `bytes` and unpacks the weights; throws ModelError naming what is
    // wrong.
    explicit Scorer(std::span<const uint8_t> bytes);
    // A copy shares the unpacked weights, which nothing writes once made, and has buffers and
    // tuning of its own: one copy for each thread that scores.
    Scorer(const Scorer& other);
    Scorer& operator=(const Scorer&) = delete;

    uint32_t phoneme_count() const { return phonemes_; }
    // The scorer's id of a phoneme symbol (1..P), or 0 when it has none.
    uint16_t phoneme_id(std::string_view symbol) const;
    // The scorer's letter id of a spelling byte, 0 when it has no such letter.
    uint8_t letter_id(unsigned char byte) const { return weights_->letter_ids[byte]; }

    // What the training tuned: how the model's cost and the judge's weigh against each other,
    // and how many of the model's candidates the judge sees.
    float ngram_weight() const { return ngram_weight_; }
    float judge_weight() const { return judge_weight_; }
    // A bonus for each phoneme of a candidate, against the judge's leaning to shorter ones.
    float length_weight() const { return length_weight_; }
    uint32_t candidates() const { return candidates_; }
    // The judge is asked only where the model's second candidate costs at most this much more
    // than its first (in the model's cost units; infinity: always).
    float margin() const { return margin_; }
    // Other settings, for trying them (the benchmark's).
    void retune(float ngram_weight, float judge_weight, uint32_t candidates, float length_weight,
                float margin) {
        ngram_weight_ = ngram_weight;
        judge_weight_ = judge_weight;
        candidates_ = candidates == 0 ? 1 : candidates;
        length_weight_ = length_weight;
        margin_ = margin;
    }

    // The frames for a word of scorer letter ids (each 1..L): frames_per_letter() of them for
    // each letter, each P + 1 log-probabilities, blank first. Works in buffers of its own,
    // so one Scorer serves one thread (a copy of it another).
    void frames(std::span<const uint8_t> letters, std::vector<float>& out);
    // The frames of several words at once, each the same as frames() gives it alone: the
    // weights are read once for all of them.
    void frames_many(std::span<const std::span<const uint8_t>> words,
                     std::span<std::vector<float>> outs);
    uint32_t frames_per_letter() const { return frames_per_letter_; }

    // Keeps to the kernels for processors without AVX-512 (1) or without AVX2 either (0), so
    // that the tests can compare every kind on one machine; 2 allows all the processor has.
    void limit_kernels(int level);

    // -ln of the probability that frames of `classes` probabilities each (not logarithms:
    // what `probabilities` makes of `frames`; class 0 the blank) spell `labels` (1 to
    // classes - 1). Infinity when they cannot: too few frames for the labels and the blanks
    // between repeats, or a label out of range.
    static double ctc_cost(std::span<const double> probabilities, size_t classes,
                           std::span<const uint16_t> labels);
    // The frames turned into probabilities, for ctc_cost.
    void probabilities(std::span<const float> frames, std::vector<double>& out) const;

  private:
    struct Linear {
        uint32_t in = 0, out = 0, padded = 0;  // padded: out rounded up to a multiple of 8
        std::vector<uint16_t> halves;          // in x padded, transposed, as the file's halves
        // The same as floats, for the portable kernel only: made when it first runs.
        mutable std::vector<float> weights;
        std::vector<float> bias;  // padded
    };
    struct Norm {
        std::vector<float> gain, bias;
    };
    struct Layer {
        Norm norm1, norm2;
        Linear qkv, out, ff1, ff2;
    };
    // What the file holds, unpacked once: 1.1 MB of halves for the shipped judge (and 2.3 MB
    // of floats where the portable kernel runs), read by every copy.
    struct Weights {
        uint8_t letter_ids[256] = {};
        std::vector<std::string> symbols;
        std::vector<float> letter_embedding, from_start, from_end;
        std::vector<Layer> layers;
        Norm final_norm;
        Linear output;
        mutable std::once_flag floats_made;
        // Makes every Linear's `weights`, once, whichever copy asks first.
        void make_floats() const;
    };

    void apply(const Linear& linear, const float* x, size_t stride, size_t rows, float* y) const;
    void normalise(const Norm& norm, const float* x, size_t rows, float* y) const;

    uint32_t letters_ = 0, phonemes_ = 0, width_ = 0, heads_ = 0, inner_ = 0, layer_count_ = 0;
    uint32_t frames_per_letter_ = 0, distances_ = 0, candidates_ = 0;
    float ngram_weight_ = 0, judge_weight_ = 0, length_weight_ = 0, margin_ = 0;
    bool wide_ = false;    // the processor has AVX2 and FMA
    bool widest_ = false;  // and AVX-512
    std::shared_ptr<const Weights> weights_;
    std::vector<float> x_, h_, big_, inner_buffer_, attention_;
};

}  // namespace g2p
