/*
 * Writes a complete speech model in the binary layout whisper.cpp loads, filled with seeded noise.
 * One writer owns both the output stream and the random generator, and the model function drives
 * it from header to last tensor. The order of calls is part of the format in the header sections,
 * and it also decides which random numbers each tensor gets. Stream errors are checked on opening
 * and once more at the end.
 */
#include "tests/support/tiny_whisper_model.h"

#include "app/base/text.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

namespace {

// The file layout whisper.cpp reads: magic, hyperparameters, mel filters,
// vocabulary, then named tensors until the end of the file.
constexpr std::uint32_t MAGIC = 0x67676d6c;  // "ggml"
constexpr std::int32_t N_VOCAB = 51865;      // the smallest multilingual vocabulary
constexpr std::int32_t N_TEXT_TOKENS = 50257;  // ids below the end-of-text token; the rest are special
constexpr std::int32_t N_AUDIO_CTX = 1500;   // 30 s windows, as the timestamps assume
constexpr std::int32_t N_STATE = 32;
// The width must divide evenly among the heads: 32 over 2 gives 16 per head.
constexpr std::int32_t N_HEAD = 2;
constexpr std::int32_t N_LAYER = 1;
constexpr std::int32_t N_TEXT_CTX = 16;      // at most 4 sampled tokens per window
constexpr std::int32_t N_MELS = 80;
// Whisper uses a 400-point transform, which has 400 / 2 + 1 = 201 distinct bins.
constexpr std::int32_t N_FFT_BINS = 201;
// This value goes in the file header, while the two below mark single tensors. They are separate
// numberings even though both F16 values are 1.
constexpr std::int32_t FTYPE_F16 = 1;
constexpr std::int32_t TYPE_F32 = 0;
constexpr std::int32_t TYPE_F16 = 1;

struct Random {
    std::uint64_t s;
    // splitmix64: the same numbers on every platform and library.
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Dropping 40 bits leaves 24, as many as a float holds exactly, so the cast does not round up
    // to the open end. A draw of 0 gives -1 and a draw of 2^23 gives 0.
    float uniform() { return static_cast<float>((next() >> 40) / double(1ULL << 24)) * 2.0f - 1.0f; }  // [-1, 1)
};

std::uint16_t to_half(float f) {
    std::uint32_t x;
    std::memcpy(&x, &f, sizeof x);
    const std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000);
    // Moves the exponent from a bias of 127 to one of 15. For 1.0f the stored 127 becomes 15, and
    // the result is 0x3c00.
    const int exponent = static_cast<int>((x >> 23) & 0xff) - 127 + 15;
    const std::uint32_t mantissa = x & 0x7fffff;
    if (exponent <= 0) return sign;  // below the normal range: zero is close enough for weights
    // Too large for a half, so the result is infinity with the sign kept; 65536 is the first power
    // of two to land here.
    if (exponent >= 31) return sign | 0x7c00;
    std::uint16_t h = static_cast<std::uint16_t>(sign | (exponent << 10) | (mantissa >> 13));
    const std::uint32_t rest = mantissa & 0x1fff;
    // The 13 dropped bits are compared with 0x1000, half a step. On a tie an odd result moves up
    // to the even one. A carry out of a full mantissa runs into the exponent, which is the correct
    // next value.
    if (rest > 0x1000 || (rest == 0x1000 && (h & 1))) ++h;  // to nearest, ties to even
    return h;
}

// Numbers are written in the host's byte order. The tensors and the mel filters draw from one
// random stream, so adding, removing or moving a write changes the values that follow it.
class Writer {
public:
    Writer(const std::filesystem::path& file, std::uint64_t seed) : out_(file, std::ios::binary), rng_{seed} {
        if (!out_) throw std::runtime_error("cannot write " + file.string());
    }
    void i32(std::int32_t v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
    void u32(std::uint32_t v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
    void f32(float v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
    void bytes(const std::string& s) { out_.write(s.data(), static_cast<std::streamsize>(s.size())); }
    float uniform() { return rng_.uniform(); }

    // Values: `base` plus uniform noise of `spread`.
    void tensor(const std::string& name, const std::vector<std::int32_t>& ne, bool half, float base, float spread) {
        // The record starts with the dimension count, name length and type, then the dimensions,
        // name and values. The loader needs the lengths first to know how much to read.
        i32(static_cast<std::int32_t>(ne.size()));
        i32(static_cast<std::int32_t>(name.size()));
        i32(half ? TYPE_F16 : TYPE_F32);
        std::int64_t count = 1;
        for (auto n : ne) {
            i32(n);
            count *= n;
        }
        bytes(name);
        for (std::int64_t i = 0; i < count; ++i) {
            const float v = base + spread * uniform();
            if (half) {
                const std::uint16_t h = to_half(v);
                out_.write(reinterpret_cast<const char*>(&h), sizeof h);
            } else {
                f32(v);
            }
        }
    }
    // A weight matrix whose first dimension is the input: scaled to keep activations near unit size.
    void matrix(const std::string& name, const std::vector<std::int32_t>& ne) {
        // Noise in [-a, a) has variance a * a / 3, so this spread gives 1 / inputs. A 32-wide
        // matrix gets about 0.306; a convolution counts kernel times channels, so 3 * 80 = 240
        // inputs give about 0.112.
        tensor(name, ne, true, 0.0f, std::sqrt(3.0f / static_cast<float>(ne[0] * (ne.size() == 3 ? ne[1] : 1))));
    }
    void bias(const std::string& name, std::int32_t n) { tensor(name, {n}, false, 0.0f, 0.02f); }
    void norm(const std::string& prefix, std::int32_t n) {
        // A spread of zero makes the weights exactly 1, yet a random number is still drawn for
        // each.
        tensor(prefix + ".weight", {n}, false, 1.0f, 0.0f);
        bias(prefix + ".bias", n);
    }
    void attention(const std::string& prefix) {
        matrix(prefix + ".query.weight", {N_STATE, N_STATE});
        bias(prefix + ".query.bias", N_STATE);
        matrix(prefix + ".key.weight", {N_STATE, N_STATE});
        // The key projection has no bias in Whisper, unlike the query, value and output.
        matrix(prefix + ".value.weight", {N_STATE, N_STATE});
        bias(prefix + ".value.bias", N_STATE);
        matrix(prefix + ".out.weight", {N_STATE, N_STATE});
        bias(prefix + ".out.bias", N_STATE);
    }
    void mlp(const std::string& prefix) {
        norm(prefix + ".mlp_ln", N_STATE);
        // Widens 32 to 128 and the next matrix narrows it again. The index skips 1 because the
        // activation between them has no weights.
        matrix(prefix + ".mlp.0.weight", {N_STATE, 4 * N_STATE});
        bias(prefix + ".mlp.0.bias", 4 * N_STATE);
        matrix(prefix + ".mlp.2.weight", {4 * N_STATE, N_STATE});
        bias(prefix + ".mlp.2.bias", N_STATE);
    }
    bool ok() {
        // Flushing pushes buffered bytes out, so a full disk shows up in the stream state.
        out_.flush();
        return static_cast<bool>(out_);
    }

private:
    std::ofstream out_;
    Random rng_;
};

}  // namespace

void write_tiny_whisper_model(const std::filesystem::path& file, std::uint64_t seed) {
    Writer w(file, seed);
    w.u32(MAGIC);
    // State, head and layer appear twice: first for the audio encoder, then, after the text
    // context, for the decoder.
    for (std::int32_t v : {N_VOCAB, N_AUDIO_CTX, N_STATE, N_HEAD, N_LAYER, N_TEXT_CTX, N_STATE, N_HEAD, N_LAYER,
                           N_MELS, FTYPE_F16})
        w.i32(v);

    w.i32(N_MELS);
    w.i32(N_FFT_BINS);
    // Shifting the noise by 1 keeps the filter weights in [0, 0.05), so none is negative.
    for (int i = 0; i < N_MELS * N_FFT_BINS; ++i) w.f32(0.025f * (1.0f + w.uniform()));

    // Text tokens: the space (the engine looks it up by text) and CJK
    // ideographs; the engine names the special tokens above them itself.
    w.i32(N_TEXT_TOKENS);
    for (std::int32_t id = 0; id < N_TEXT_TOKENS; ++id) {
        // The block from U+4E00 has 20992 code points, so ids wrap around: id 20992 gets the same
        // character as id 0.
        const char32_t ideograph = U'\u4e00' + static_cast<char32_t>(id % 20992);
        const std::string word = id == 220 ? std::string(" ") : app::text::from_u32(std::u32string(1, ideograph));
        w.u32(static_cast<std::uint32_t>(word.size()));
        w.bytes(word);
    }

    w.tensor("encoder.positional_embedding", {N_STATE, N_AUDIO_CTX}, false, 0.0f, 0.1f);
    w.matrix("encoder.conv1.weight", {3, N_MELS, N_STATE});
    // The convolution biases have two dimensions, {1, 32}, so the one-dimensional bias helper does
    // not fit.
    w.tensor("encoder.conv1.bias", {1, N_STATE}, false, 0.0f, 0.02f);
    w.matrix("encoder.conv2.weight", {3, N_STATE, N_STATE});
    w.tensor("encoder.conv2.bias", {1, N_STATE}, false, 0.0f, 0.02f);
    w.norm("encoder.ln_post", N_STATE);
    for (int i = 0; i < N_LAYER; ++i) {
        const std::string block = "encoder.blocks." + std::to_string(i);
        w.mlp(block);
        w.norm(block + ".attn_ln", N_STATE);
        w.attention(block + ".attn");
    }

    w.tensor("decoder.positional_embedding", {N_STATE, N_TEXT_CTX}, false, 0.0f, 0.1f);
    // Covers the special tokens as well as the text ones. At 32 * 51865 two-byte values, about 3.3
    // MB, it makes up most of the file.
    w.matrix("decoder.token_embedding.weight", {N_STATE, N_VOCAB});
    w.norm("decoder.ln", N_STATE);
    for (int i = 0; i < N_LAYER; ++i) {
        const std::string block = "decoder.blocks." + std::to_string(i);
        w.mlp(block);
        w.norm(block + ".attn_ln", N_STATE);
        w.attention(block + ".attn");
        // The decoder block has this second attention, over the encoder's output, which the
        // encoder block lacks.
        w.norm(block + ".cross_attn_ln", N_STATE);
        w.attention(block + ".cross_attn");
    }
    if (!w.ok()) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace test_support
