#include "common/base64.hpp"

#include <array>
#include <cstring>
#include <immintrin.h>

namespace kvl {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Two output characters for each 12-bit group, so the encoder makes one
// lookup per two characters.
struct PairTable {
    std::array<char, 2 * 4096> chars{};
    constexpr PairTable() {
        for (int v = 0; v < 4096; ++v) {
            chars[2 * v] = kAlphabet[v >> 6];
            chars[2 * v + 1] = kAlphabet[v & 63];
        }
    }
};
constexpr PairTable kPairs;

constexpr uint8_t kInvalid = 0xFF;
constexpr uint8_t kFill = 0xFE;        // "="
constexpr uint8_t kWhitespace = 0xFD;  // ignored

struct DecodeTable {
    std::array<uint8_t, 256> value{};
    constexpr DecodeTable() {
        for (auto &v : value) v = kInvalid;
        for (int i = 0; i < 64; ++i) value[(uint8_t)kAlphabet[i]] = (uint8_t)i;
        value['='] = kFill;
        for (char c : {' ', '\t', '\n', '\r', '\f'}) value[(uint8_t)c] = kWhitespace;
    }
};
constexpr DecodeTable kDecode;


// AVX2 kernels: 24 bytes to 32 characters and back per step (the
// multiply-shuffle method). The CPU is asked once; others use the scalar loops.
bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// Encodes while at least 28 bytes remain (each step reads 28, uses 24).
// Returns the bytes consumed; out advances by 4/3 of that.
__attribute__((target("avx2"))) size_t encode_avx2(const uint8_t *in, size_t len, char *&out) {
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    // Offsets from a 6-bit value to its character, by class: A-Z, a-z,
    // ten digit slots, "-", "_".
    const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -17, 32, 0, 0,  //
                                             65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -17, 32, 0, 0);
    size_t done = 0;
    while (len - done >= 28) {
        __m256i v = _mm256_setr_m128i(_mm_loadu_si128((const __m128i *)(in + done)),
                                      _mm_loadu_si128((const __m128i *)(in + done + 12)));
        v = _mm256_shuffle_epi8(v, spread);
        __m256i hi = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                                        _mm256_set1_epi32(0x04000040));
        __m256i lo = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                                        _mm256_set1_epi32(0x01000010));
        __m256i six = _mm256_or_si256(hi, lo);
        __m256i cls = _mm256_subs_epu8(six, _mm256_set1_epi8(51));
        cls = _mm256_sub_epi8(cls, _mm256_cmpgt_epi8(six, _mm256_set1_epi8(25)));
        _mm256_storeu_si256((__m256i *)out, _mm256_add_epi8(six, _mm256_shuffle_epi8(offsets, cls)));
        out += 32;
        done += 24;
    }
    return done;
}

// Lanes whose character lies in [lo, hi]; bytes above 0x7F compare negative.
__attribute__((target("avx2"))) inline __m256i in_range(__m256i c, char lo, char hi) {
    return _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8((char)(lo - 1))),
                            _mm256_cmpgt_epi8(_mm256_set1_epi8((char)(hi + 1)), c));
}

// Decodes runs of 32 alphabet characters while at least 40 characters
// remain (each step may write 28 bytes for 24, and the spare 4 are covered by
// what the 8 further characters may need). Stops at the first run holding
// anything else; returns the characters consumed.
__attribute__((target("avx2"))) size_t decode_avx2(const uint8_t *in, size_t len, uint8_t *&out) {
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                          2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    size_t done = 0;
    while (len - done >= 40) {
        __m256i c = _mm256_loadu_si256((const __m256i *)(in + done));
        __m256i upper = in_range(c, 'A', 'Z'), lower = in_range(c, 'a', 'z'), digit = in_range(c, '0', '9');
        __m256i dash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('-'));
        __m256i under = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('_'));
        __m256i letter = _mm256_or_si256(upper, lower);
        __m256i other = _mm256_or_si256(digit, _mm256_or_si256(dash, under));
        if (_mm256_movemask_epi8(_mm256_or_si256(letter, other)) != -1) break;
        // Each class has one offset from its character to its 6-bit value.
        __m256i letter_shift = _mm256_or_si256(_mm256_and_si256(upper, _mm256_set1_epi8(-65)),
                                               _mm256_and_si256(lower, _mm256_set1_epi8(-71)));
        __m256i other_shift = _mm256_or_si256(_mm256_and_si256(digit, _mm256_set1_epi8(4)),
                                              _mm256_or_si256(_mm256_and_si256(dash, _mm256_set1_epi8(17)),
                                                              _mm256_and_si256(under, _mm256_set1_epi8(-32))));
        __m256i shift = _mm256_or_si256(letter_shift, other_shift);
        __m256i six = _mm256_add_epi8(c, shift);
        __m256i pairs = _mm256_maddubs_epi16(six, _mm256_set1_epi32(0x01400140));
        __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        __m256i bytes = _mm256_shuffle_epi8(words, pack);
        _mm_storeu_si128((__m128i *)out, _mm256_castsi256_si128(bytes));
        _mm_storeu_si128((__m128i *)(out + 12), _mm256_extracti128_si256(bytes, 1));
        out += 24;
        done += 32;
    }
    return done;
}

}  // namespace

void b64url_encode(const uint8_t *in, size_t len, char *out, bool pad) {
    size_t i = have_avx2() ? encode_avx2(in, len, out) : 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8 | in[i + 2];
        std::memcpy(out, &kPairs.chars[2 * (v >> 12)], 2);
        std::memcpy(out + 2, &kPairs.chars[2 * (v & 0xFFF)], 2);
        out += 4;
    }
    size_t rest = len - i;
    if (!rest) return;
    uint32_t v = (uint32_t)in[i] << 16 | (rest == 2 ? (uint32_t)in[i + 1] << 8 : 0);
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    if (rest == 2) *out++ = kAlphabet[(v >> 6) & 63];
    else if (pad) *out++ = '=';
    if (pad) *out++ = '=';
}

std::optional<size_t> b64url_decode(const char *text, size_t len, uint8_t *out) {
    const uint8_t *in = reinterpret_cast<const uint8_t *>(text);
    uint8_t *start = out;
    uint32_t group = 0;  // data characters of the group in progress, 6 bits each
    int in_group = 0;
    size_t fills = 0;
    size_t i = 0;
    while (i < len) {
        if (in_group == 0 && fills == 0) {
            // Whole groups of four data characters, the common case.
            if (have_avx2()) i += decode_avx2(in + i, len - i, out);
            while (i + 4 <= len) {
                uint32_t a = kDecode.value[in[i]], b = kDecode.value[in[i + 1]], c = kDecode.value[in[i + 2]],
                         d = kDecode.value[in[i + 3]];
                if ((a | b | c | d) & 0xC0) break;
                uint32_t v = a << 18 | b << 12 | c << 6 | d;
                out[0] = (uint8_t)(v >> 16);
                out[1] = (uint8_t)(v >> 8);
                out[2] = (uint8_t)v;
                out += 3;
                i += 4;
            }
            if (i >= len) break;
        }
        uint8_t v = kDecode.value[in[i++]];
        if (v == kWhitespace) continue;
        if (v == kFill) {
            ++fills;
            continue;
        }
        if (v == kInvalid || fills) return std::nullopt;
        group = group << 6 | v;
        if (++in_group == 4) {
            out[0] = (uint8_t)(group >> 16);
            out[1] = (uint8_t)(group >> 8);
            out[2] = (uint8_t)group;
            out += 3;
            group = 0;
            in_group = 0;
        }
    }
    if (in_group == 1 || fills > (size_t)(in_group ? 4 - in_group : 0)) return std::nullopt;
    if (in_group == 2) {
        *out++ = (uint8_t)(group >> 4);
    } else if (in_group == 3) {
        *out++ = (uint8_t)(group >> 10);
        *out++ = (uint8_t)(group >> 2);
    }
    return (size_t)(out - start);
}

}  // namespace kvl
