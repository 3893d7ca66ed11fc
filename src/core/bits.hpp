// Splitting integers into 32-bit words and n-bit chunks, for values that fit
// in 64 bits. Larger values and other number types take the generic path of
// the module that binds these.
#pragma once

#include <cstdint>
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

// `n`-bit chunks of `value` (n from 1), most significant first, with no
// leading zero chunk: 0 gives an empty list. Chunks of 64 bits and more hold
// the whole value.
std::vector<std::uint64_t> split_bits(std::uint64_t value, unsigned n);

}  // namespace korvane::core
