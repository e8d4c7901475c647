#include "scorer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace g2p {

namespace {

constexpr size_t kHeaderSize = 8 + 8 * 4 + 8 * 4;
constexpr uint32_t kMaxDimension = 4096;

[[noreturn]] void fail(const std::string& what) { throw ModelError("guess judge: " + what); }

float half_to_float(uint16_t h) {
    const uint32_t sign = uint32_t(h >> 15) << 31;
    const uint32_t exponent = (h >> 10) & 0x1F;
    uint32_t mantissa = h & 0x3FF;
    uint32_t bits;
    if (exponent == 0x1F) {
        bits = sign | 0x7F800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {  // subnormal: normalised for single precision
        uint32_t e = 113;
        while (!(mantissa & 0x400)) {
            mantissa <<= 1;
            --e;
        }
        bits = sign | (e << 23) | ((mantissa & 0x3FF) << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Whether a half-precision number is infinite or not a number: all its exponent bits set.
bool half_is_finite(uint16_t h) { return (h & 0x7C00) != 0x7C00; }

void halves_to_floats_baseline(const uint8_t* at, size_t count, float* out) {
    for (size_t i = 0; i < count; ++i) {
        uint16_t h;
        std::memcpy(&h, at + 2 * i, 2);
        out[i] = half_to_float(h);
    }
}

#if defined(__GNUC__) && defined(__x86_64__)
// The processor's own conversion, exact as half_to_float is (every half is a float).
__attribute__((target("f16c,avx"))) void halves_to_floats_f16c(const uint8_t* at, size_t count,
                                                               float* out) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m128i h;
        std::memcpy(&h, at + 2 * i, 16);
        const __m256 f = _mm256_cvtph_ps(h);
        std::memcpy(out + i, &f, 32);
    }
    halves_to_floats_baseline(at + 2 * i, count - i, out + i);
}

bool has_f16c() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
}
#endif

// Reads the weights in the order the file has them.
class Reader {
  public:
    Reader(std::span<const uint8_t> bytes, size_t at) : bytes_(bytes), at_(at) {}
    // The next `count` weights, checked to be finite and converted.
    const uint8_t* next(size_t count) {
        if (count > (bytes_.size() - at_) / 2) fail("the weights end early");
        const uint8_t* start = bytes_.data() + at_;
        bool finite = true;
        for (size_t i = 0; i < count; ++i) {
            uint16_t h;
            std::memcpy(&h, start + 2 * i, 2);
            finite &= half_is_finite(h);
        }
        if (!finite) fail("a weight is not a finite number");
        at_ += 2 * count;
        return start;
    }
    std::vector<float> take(size_t count) {
        const uint8_t* start = next(count);
        std::vector<float> out(count);
        halves_to_floats({start, 2 * count}, out.data());
        return out;
    }
    bool done() const { return at_ == bytes_.size(); }

  private:
    std::span<const uint8_t> bytes_;
    size_t at_;
};

using Vec8 = float __attribute__((vector_size(32)));

// The kernels below are always inlined into functions built for one processor each, so how
// a vector would be passed between functions never matters.
#pragma GCC diagnostic ignored "-Wpsabi"

Vec8 load8(const float* at) {
    Vec8 v;
    std::memcpy(&v, at, 32);
    return v;
}

using Vec16 = float __attribute__((vector_size(64)));

// y = x W + b for `rows` rows of x (each `stride` floats apart); W transposed (in x padded),
// of elements E that `load` makes vectors V of (and `load8` vectors of 8) without rounding.
// Outputs in blocks of four vectors V, two rows at a time, each weight read once for both:
// eight sums kept in registers over the whole of the rows; what is left in vectors of 8.
template <typename V, typename E, typename Load, typename Load8>
[[gnu::always_inline]] inline void linear_kernel(const E* w, const float* b, uint32_t in,
                                                 uint32_t padded, const float* x, size_t stride,
                                                 size_t rows, float* y, Load load_weights,
                                                 Load8 load8_weights) {
    constexpr uint32_t lanes = sizeof(V) / sizeof(float);
    auto load = [](const float* at) {
        V v;
        std::memcpy(&v, at, sizeof v);
        return v;
    };
    auto store = [](float* at, V v) { std::memcpy(at, &v, sizeof v); };
    uint32_t o = 0;
    for (; o + 4 * lanes <= padded; o += 4 * lanes) {
        size_t r = 0;
        for (; r + 2 <= rows; r += 2) {
            const float* x0 = x + r * stride;
            const float* x1 = x0 + stride;
            V a0 = load(b + o), a1 = load(b + o + lanes), a2 = load(b + o + 2 * lanes),
              a3 = load(b + o + 3 * lanes);
            V c0 = a0, c1 = a1, c2 = a2, c3 = a3;
            const E* wi = w + o;
            for (uint32_t i = 0; i < in; ++i, wi += padded) {
                const V w0 = load_weights(wi), w1 = load_weights(wi + lanes),
                        w2 = load_weights(wi + 2 * lanes), w3 = load_weights(wi + 3 * lanes);
                const float u = x0[i], v = x1[i];
                a0 += u * w0;
                a1 += u * w1;
                a2 += u * w2;
                a3 += u * w3;
                c0 += v * w0;
                c1 += v * w1;
                c2 += v * w2;
                c3 += v * w3;
            }
            float* y0 = y + r * padded + o;
            float* y1 = y0 + padded;
            store(y0, a0);
            store(y0 + lanes, a1);
            store(y0 + 2 * lanes, a2);
            store(y0 + 3 * lanes, a3);
            store(y1, c0);
            store(y1 + lanes, c1);
            store(y1 + 2 * lanes, c2);
            store(y1 + 3 * lanes, c3);
        }
        for (; r < rows; ++r) {
            const float* xr = x + r * stride;
            V a0 = load(b + o), a1 = load(b + o + lanes), a2 = load(b + o + 2 * lanes),
              a3 = load(b + o + 3 * lanes);
            const E* wi = w + o;
            for (uint32_t i = 0; i < in; ++i, wi += padded) {
                const float u = xr[i];
                a0 += u * load_weights(wi);
                a1 += u * load_weights(wi + lanes);
                a2 += u * load_weights(wi + 2 * lanes);
                a3 += u * load_weights(wi + 3 * lanes);
            }
            float* yr = y + r * padded + o;
            store(yr, a0);
            store(yr + lanes, a1);
            store(yr + 2 * lanes, a2);
            store(yr + 3 * lanes, a3);
        }
    }
    for (; o < padded; o += 8) {
        for (size_t r = 0; r < rows; ++r) {
            const float* xr = x + r * stride;
            Vec8 a = load8(b + o);
            const E* wi = w + o;
            for (uint32_t i = 0; i < in; ++i, wi += padded) a += xr[i] * load8_weights(wi);
            std::memcpy(y + r * padded + o, &a, 32);
        }
    }
}

void linear_baseline(const float* w, const float* b, uint32_t in, uint32_t padded, const float* x,
                     size_t stride, size_t rows, float* y) {
    auto widen = [](const float* at) { return load8(at); };
    linear_kernel<Vec8>(w, b, in, padded, x, stride, rows, y, widen, widen);
}

#if defined(__GNUC__) && defined(__x86_64__)
#define TQ_SCORER_WIDE 1
// The wider kernels read the weights as the file has them, in half precision, and widen them
// as they go: every half is exactly a float, so the sums are those of the unpacked weights,
// from half the bytes (the weights then stay in a core's own cache between words).
using Halves8 = short __attribute__((vector_size(16)));
using Halves16 = short __attribute__((vector_size(32)));

// The processor's conversions by their builtins, which are checked against the processor of
// the kernel they are inlined into (the intrinsics' wrappers would be checked here).
struct Widen8 {
    [[gnu::always_inline]] Vec8 operator()(const uint16_t* at) const {
        Halves8 h;
        std::memcpy(&h, at, sizeof h);
        return __builtin_ia32_vcvtph2ps256(h);
    }
};
struct Widen16 {
    [[gnu::always_inline]] Vec16 operator()(const uint16_t* at) const {
        Halves16 h;
        std::memcpy(&h, at, sizeof h);
        return __builtin_ia32_vcvtph2ps512_mask(h, Vec16{}, -1, _MM_FROUND_CUR_DIRECTION);
    }
};
__attribute__((target("avx2,fma,f16c"))) void linear_wide(const uint16_t* w, const float* b,
                                                          uint32_t in, uint32_t padded,
                                                          const float* x, size_t stride,
                                                          size_t rows, float* y) {
    linear_kernel<Vec8>(w, b, in, padded, x, stride, rows, y, Widen8(), Widen8());
}
__attribute__((target("avx512f,f16c"))) void linear_widest(const uint16_t* w, const float* b,
                                                           uint32_t in, uint32_t padded,
                                                           const float* x, size_t stride,
                                                           size_t rows, float* y) {
    linear_kernel<Vec16>(w, b, in, padded, x, stride, rows, y, Widen16(), Widen8());
}
#endif

}  // namespace

void halves_to_floats(std::span<const uint8_t> halves, float* out, bool processor) {
#if defined(__GNUC__) && defined(__x86_64__)
    static const bool f16c = has_f16c();
    if (processor && f16c) return halves_to_floats_f16c(halves.data(), halves.size() / 2, out);
#else
    (void)processor;
#endif
    halves_to_floats_baseline(halves.data(), halves.size() / 2, out);
}

Scorer::Scorer(std::span<const uint8_t> bytes) {
    if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kScorerMagic, 8) != 0)
        fail("not a weights file");
    uint32_t header[8];
    std::memcpy(header, bytes.data() + 8, sizeof header);
    letters_ = header[0];
    phonemes_ = header[1];
    width_ = header[2];
    heads_ = header[3];
    inner_ = header[4];
    layer_count_ = header[5];
    frames_per_letter_ = header[6];
    distances_ = header[7];
    std::memcpy(&ngram_weight_, bytes.data() + 40, 4);
    std::memcpy(&judge_weight_, bytes.data() + 44, 4);
    std::memcpy(&candidates_, bytes.data() + 48, 4);
    std::memcpy(&length_weight_, bytes.data() + 52, 4);
    std::memcpy(&margin_, bytes.data() + 56, 4);
    if (letters_ == 0 || letters_ > 255 || phonemes_ == 0 || phonemes_ > 255 || width_ == 0 ||
        width_ > kMaxDimension || heads_ == 0 || width_ % heads_ != 0 || inner_ == 0 ||
        inner_ > kMaxDimension || layer_count_ > 64 || frames_per_letter_ == 0 ||
        frames_per_letter_ > 8 || distances_ == 0 || distances_ > kMaxDimension)
        fail("sizes out of range");
    if (!std::isfinite(ngram_weight_) || !std::isfinite(judge_weight_) ||
        !std::isfinite(length_weight_) || std::isnan(margin_) || candidates_ == 0 ||
        candidates_ > 64)
        fail("tuning out of range");

    auto unpacked = std::make_shared<Weights>();
    Weights& w = *unpacked;
    size_t at = kHeaderSize;
    const size_t letters_end = at + ((letters_ + 3) & ~3u);
    if (bytes.size() < letters_end + size_t(phonemes_) * kPhonemeNameSize) fail("truncated");
    for (uint32_t i = 0; i < letters_; ++i) {
        const uint8_t byte = bytes[at + i];
        if (byte == 0 || w.letter_ids[byte] != 0) fail("bad letter table");
        w.letter_ids[byte] = uint8_t(i + 1);
    }
    at = letters_end;
    w.symbols.resize(phonemes_ + 1);
    for (uint32_t i = 0; i < phonemes_; ++i, at += kPhonemeNameSize) {
        const char* name = reinterpret_cast<const char*>(bytes.data() + at);
        const size_t length = strnlen(name, kPhonemeNameSize);
        if (length == 0 || length == kPhonemeNameSize) fail("bad phoneme name");
        w.symbols[i + 1].assign(name, length);
    }

    Reader reader(bytes, at);
    auto linear = [&](uint32_t in, uint32_t out) {
        Linear l;
        l.in = in;
        l.out = out;
        l.padded = (out + 7) & ~7u;
        const uint8_t* m = reader.next(size_t(out) * in);
        l.halves.assign(size_t(in) * l.padded, 0);
        for (uint32_t o = 0; o < out; ++o)
            for (uint32_t i = 0; i < in; ++i)
                std::memcpy(&l.halves[size_t(i) * l.padded + o], m + 2 * (size_t(o) * in + i), 2);
        l.bias = reader.take(out);
        l.bias.resize(l.padded, 0.0f);
        return l;
    };
    auto norm = [&](uint32_t size) { return Norm{reader.take(size), reader.take(size)}; };
    w.letter_embedding = reader.take(size_t(letters_ + 1) * width_);
    w.from_start = reader.take(size_t(distances_) * width_);
    w.from_end = reader.take(size_t(distances_) * width_);
    w.layers.resize(layer_count_);
    for (Layer& layer : w.layers) {
        layer.norm1 = norm(width_);
        layer.qkv = linear(width_, 3 * width_);
        layer.out = linear(width_, width_);
        layer.norm2 = norm(width_);
        layer.ff1 = linear(width_, inner_);
        layer.ff2 = linear(inner_, width_);
    }
    w.final_norm = norm(width_);
    w.output = linear(width_, frames_per_letter_ * (phonemes_ + 1));
    if (!reader.done()) fail("bytes after the weights");
    weights_ = std::move(unpacked);
#ifdef TQ_SCORER_WIDE
    __builtin_cpu_init();
#endif
    limit_kernels(2);
}

// The buffers are not copied: they are remade for each word.
Scorer::Scorer(const Scorer& other)
    : letters_(other.letters_),
      phonemes_(other.phonemes_),
      width_(other.width_),
      heads_(other.heads_),
      inner_(other.inner_),
      layer_count_(other.layer_count_),
      frames_per_letter_(other.frames_per_letter_),
      distances_(other.distances_),
      candidates_(other.candidates_),
      ngram_weight_(other.ngram_weight_),
      judge_weight_(other.judge_weight_),
      length_weight_(other.length_weight_),
      margin_(other.margin_),
      wide_(other.wide_),
      widest_(other.widest_),
      weights_(other.weights_) {}

void Scorer::limit_kernels(int level) {
#ifdef TQ_SCORER_WIDE
    wide_ = level >= 1 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
            __builtin_cpu_supports("f16c");
    widest_ = level >= 2 && wide_ && __builtin_cpu_supports("avx512f");
#else
    (void)level;
#endif
}

uint16_t Scorer::phoneme_id(std::string_view symbol) const {
    for (uint32_t i = 1; i <= phonemes_; ++i)
        if (weights_->symbols[i] == symbol) return uint16_t(i);
    return 0;
}

void Scorer::apply(const Linear& l, const float* x, size_t stride, size_t rows, float* y) const {
#ifdef TQ_SCORER_WIDE
    if (widest_)
        return linear_widest(l.halves.data(), l.bias.data(), l.in, l.padded, x, stride, rows, y);
    if (wide_)
        return linear_wide(l.halves.data(), l.bias.data(), l.in, l.padded, x, stride, rows, y);
#endif
    weights_->make_floats();
    linear_baseline(l.weights.data(), l.bias.data(), l.in, l.padded, x, stride, rows, y);
}

void Scorer::Weights::make_floats() const {
    std::call_once(floats_made, [this] {
        auto widen = [](const Linear& l) {
            l.weights.resize(l.halves.size());
            halves_to_floats(
                {reinterpret_cast<const uint8_t*>(l.halves.data()), 2 * l.halves.size()},
                l.weights.data());
        };
        for (const Layer& layer : layers)
            for (const Linear* l : {&layer.qkv, &layer.out, &layer.ff1, &layer.ff2}) widen(*l);
        widen(output);
    });
}

void Scorer::normalise(const Norm& norm, const float* x, size_t rows, float* y) const {
    for (size_t r = 0; r < rows; ++r) {
        const float* xr = x + r * width_;
        float* yr = y + r * width_;
        float mean = 0;
        for (uint32_t i = 0; i < width_; ++i) mean += xr[i];
        mean /= float(width_);
        float variance = 0;
        for (uint32_t i = 0; i < width_; ++i) variance += (xr[i] - mean) * (xr[i] - mean);
        const float scale = 1.0f / std::sqrt(variance / float(width_) + 1e-5f);
        for (uint32_t i = 0; i < width_; ++i)
            yr[i] = (xr[i] - mean) * scale * norm.gain[i] + norm.bias[i];
    }
}

void Scorer::frames(std::span<const uint8_t> letters, std::vector<float>& out) {
    frames_many({&letters, 1}, {&out, 1});
}

// The words' rows stacked, so that the dense layers read each weight once for all of them;
// attention stays within each word. Every row's sums are made as for the word alone.
void Scorer::frames_many(std::span<const std::span<const uint8_t>> words,
                         std::span<std::vector<float>> outs) {
    const Weights& w = *weights_;
    const size_t d = width_;
    const size_t classes = phonemes_ + 1;
    size_t rows = 0, longest = 0;
    for (size_t k = 0; k < words.size(); ++k) {
        const size_t n = words[k].size();
        outs[k].assign(n * frames_per_letter_ * classes, 0.0f);
        rows += n;
        longest = std::max(longest, n);
    }
    if (rows == 0) return;
    const size_t widest = std::max<size_t>({3 * d, inner_, w.output.padded});
    x_.assign(rows * d, 0.0f);
    h_.assign(rows * d, 0.0f);
    big_.assign(rows * widest, 0.0f);
    attention_.assign(longest, 0.0f);
    inner_buffer_.assign(rows * ((inner_ + 7) & ~size_t(7)), 0.0f);
    for (size_t k = 0, row = 0; k < words.size(); row += words[k].size(), ++k) {
        const std::span<const uint8_t> letters = words[k];
        const size_t n = letters.size();
        for (size_t t = 0; t < n; ++t) {
            const size_t letter = std::min<size_t>(letters[t], letters_);
            const size_t start = std::min<size_t>(t, distances_ - 1);
            const size_t end = std::min<size_t>(n - 1 - t, distances_ - 1);
            float* x = x_.data() + (row + t) * d;
            for (size_t i = 0; i < d; ++i)
                x[i] = w.letter_embedding[letter * d + i] + w.from_start[start * d + i] +
                       w.from_end[end * d + i];
        }
    }
    const size_t head_width = d / heads_;
    const float head_scale = 1.0f / std::sqrt(float(head_width));
    for (const Layer& layer : w.layers) {
        normalise(layer.norm1, x_.data(), rows, h_.data());
        apply(layer.qkv, h_.data(), d, rows, big_.data());  // rows of q, k, v, each d wide
        const size_t stride = layer.qkv.padded;
        for (size_t k = 0, row = 0; k < words.size(); row += words[k].size(), ++k) {
            const size_t n = words[k].size();
            const float* qkv = big_.data() + row * stride;
            for (size_t head = 0; head < heads_; ++head) {
                const size_t q0 = head * head_width, k0 = d + q0, v0 = 2 * d + q0;
                for (size_t t = 0; t < n; ++t) {
                    const float* q = qkv + t * stride + q0;
                    float top = -std::numeric_limits<float>::infinity();
                    for (size_t u = 0; u < n; ++u) {
                        const float* key = qkv + u * stride + k0;
                        float dot = 0;
                        size_t i = 0;
                        if (head_width % 8 == 0) {
                            Vec8 sum = {};
                            for (; i < head_width; i += 8) sum += load8(q + i) * load8(key + i);
                            for (int lane = 0; lane < 8; ++lane) dot += sum[lane];
                        }
                        for (; i < head_width; ++i) dot += q[i] * key[i];
                        attention_[u] = dot * head_scale;
                        top = std::max(top, attention_[u]);
                    }
                    float sum = 0;
                    for (size_t u = 0; u < n; ++u)
                        sum += attention_[u] = std::exp(attention_[u] - top);
                    float* y = h_.data() + (row + t) * d + q0;
                    for (size_t i = 0; i < head_width; ++i) y[i] = 0;
                    for (size_t u = 0; u < n; ++u) {
                        const float weight = attention_[u] / sum;
                        const float* v = qkv + u * stride + v0;
                        for (size_t i = 0; i < head_width; ++i) y[i] += weight * v[i];
                    }
                }
            }
        }
        apply(layer.out, h_.data(), d, rows, big_.data());
        for (size_t t = 0; t < rows; ++t)
            for (size_t i = 0; i < d; ++i) x_[t * d + i] += big_[t * layer.out.padded + i];
        normalise(layer.norm2, x_.data(), rows, h_.data());
        apply(layer.ff1, h_.data(), d, rows, inner_buffer_.data());
        for (float& v : inner_buffer_) v = std::max(v, 0.0f);
        apply(layer.ff2, inner_buffer_.data(), layer.ff1.padded, rows, big_.data());
        for (size_t t = 0; t < rows; ++t)
            for (size_t i = 0; i < d; ++i) x_[t * d + i] += big_[t * layer.ff2.padded + i];
    }
    normalise(w.final_norm, x_.data(), rows, h_.data());
    apply(w.output, h_.data(), d, rows, big_.data());
    for (size_t k = 0, row = 0; k < words.size(); row += words[k].size(), ++k) {
        for (size_t t = 0; t < words[k].size(); ++t) {
            for (size_t f = 0; f < frames_per_letter_; ++f) {
                const float* logits = big_.data() + (row + t) * w.output.padded + f * classes;
                float* frame = outs[k].data() + (t * frames_per_letter_ + f) * classes;
                const float top = *std::max_element(logits, logits + classes);
                double sum = 0;
                for (size_t c = 0; c < classes; ++c) sum += std::exp(double(logits[c] - top));
                const float log_sum = float(std::log(sum)) + top;
                for (size_t c = 0; c < classes; ++c) frame[c] = logits[c] - log_sum;
            }
        }
    }
}

void Scorer::probabilities(std::span<const float> frames, std::vector<double>& out) const {
    out.resize(frames.size());
    for (size_t i = 0; i < frames.size(); ++i) out[i] = std::exp(double(frames[i]));
}

// The forward pass of CTC over the labels with blanks between and around them, scaled at
// each frame so that nothing underflows: the cost is the sum of the scales' logarithms.
double Scorer::ctc_cost(std::span<const double> p, size_t classes,
                        std::span<const uint16_t> labels) {
    if (classes == 0) return std::numeric_limits<double>::infinity();
    const size_t frames = p.size() / classes;
    const size_t u = labels.size(), states = 2 * u + 1;
    constexpr double kNever = std::numeric_limits<double>::infinity();
    size_t needed = u;
    for (size_t k = 1; k < u; ++k) needed += labels[k] == labels[k - 1];
    if (frames == 0 || needed > frames) return kNever;
    for (uint16_t l : labels)
        if (l == 0 || l >= classes) return kNever;
    // Two rows of states on the stack for any word the model takes; longer ones on the heap.
    double stack[2][2 * 256 + 1];
    std::vector<double> heap;
    double* row = stack[0];
    double* next = stack[1];
    if (states > 2 * 256 + 1) {
        heap.resize(2 * states);
        row = heap.data();
        next = heap.data() + states;
    }
    auto label = [&](size_t s) -> size_t { return s % 2 ? labels[s / 2] : 0; };
    std::fill(row, row + states, 0.0);
    row[0] = p[0];
    if (u > 0) row[1] = p[label(1)];
    double cost = 0;
    for (size_t t = 0;; ++t) {
        double sum = 0;
        for (size_t s = 0; s < states; ++s) sum += row[s];
        if (sum <= 0) return kNever;
        cost -= std::log(sum);
        for (size_t s = 0; s < states; ++s) row[s] /= sum;
        if (t + 1 == frames) break;
        const double* frame = p.data() + (t + 1) * classes;
        for (size_t s = 0; s < states; ++s) {
            double a = row[s];
            if (s >= 1) a += row[s - 1];
            if (s >= 2 && s % 2 == 1 && labels[s / 2] != labels[s / 2 - 1]) a += row[s - 2];
            next[s] = a * frame[label(s)];
        }
        std::swap(row, next);
    }
    const double end = row[states - 1] + (u > 0 ? row[states - 2] : 0.0);
    if (end <= 0) return kNever;
    return cost - std::log(end);
}

}  // namespace g2p
