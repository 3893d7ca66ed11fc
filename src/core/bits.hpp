// Splitting integers into 32-bit words and n-bit chunks: values that fit in
// 64 bits, and wider ones given as their little-endian bytes. Other number
// types take the generic path of the module that binds these.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvane::core {

// The two halves of a 64-bit integer as the split helper gives them: `low`
// is the value modulo 2^32 (the low word of the two's-complement pattern),
// `high` the magnitude of the floor quotient by 2^32.
struct Int64Halves {
    std::uint64_t high;
    std::uint32_t low;
};

Int64Halves split_int64(std::int64_t value);

// `parts` 32-bit words of the two's-complement pattern of `value`, lowest
// first; the highest word keeps only its `top_bits` low bits (1 to 32).
// Bits above the width are dropped.
std::vector<std::uint32_t> split_words(std::int64_t value, unsigned parts, unsigned top_bits);

// The widest split into 32-bit words: 2^20 words (32 Mibit). A width is
// checked against it before anything is computed from it, so that a width
// such as 2^64 is refused at once instead of looping for ever.
inline constexpr long long kMaxSplitWords = 1LL << 20;
inline constexpr long long kMaxSplitBits = 32 * kMaxSplitWords;

// The 32-bit words of a little-endian byte pattern of 4 * parts bytes,
// lowest first; the highest word keeps only its `top_bits` low bits (1 to
// 32). A shorter pattern is read as if padded with zero bytes.
std::vector<std::uint32_t> words_of_bytes(std::span<const std::uint8_t> little_endian,
                                          unsigned parts, unsigned top_bits);

// `n`-bit chunks (n from 1 to 64) of the non-negative number whose
// little-endian bytes are given, most significant first, with no leading
// zero chunk. Linear in the number of bytes, however small n is.
std::vector<std::uint64_t> split_bits(std::span<const std::uint8_t> little_endian, unsigned n);

// Copies the `n` bits from bit `position` on of the non-negative number whose
// little-endian bytes are given into `out`, as the little-endian bytes of a
// number of n bits (out holds at least ceil(n / 8) bytes; bits past the end
// of the number are 0). A wide chunk of a split is cut out this way, in time
// linear in n.
void copy_bits(std::span<const std::uint8_t> little_endian, std::uint64_t position,
               std::uint64_t n, std::span<std::uint8_t> out);

// `n`-bit chunks of `value` (n from 1), most significant first, with no
// leading zero chunk: 0 gives an empty list. Chunks of 64 bits and more hold
// the whole value.
std::vector<std::uint64_t> split_bits(std::uint64_t value, unsigned n);

}  // namespace korvane::core
