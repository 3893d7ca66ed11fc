#include "core/bits.hpp"

#include <algorithm>

namespace korvane::core {

Int64Halves split_int64(std::int64_t value) {
    const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(value));
    const std::int64_t quotient = value >> 32;  // arithmetic shift: the floor quotient
    const std::uint64_t high = quotient < 0 ? static_cast<std::uint64_t>(-(quotient + 1)) + 1
                                            : static_cast<std::uint64_t>(quotient);
    return {high, low};
}

std::vector<std::uint32_t> split_words(std::int64_t value, unsigned parts, unsigned top_bits) {
    std::vector<std::uint32_t> words(parts, 0);
    const auto pattern = static_cast<std::uint64_t>(value);
    const std::uint32_t sign_fill = value < 0 ? 0xFFFFFFFFu : 0u;
    for (unsigned k = 0; k < parts; ++k) {
        words[k] = k < 2 ? static_cast<std::uint32_t>(pattern >> (32 * k)) : sign_fill;
    }
    if (parts > 0 && top_bits < 32) words[parts - 1] &= (1u << top_bits) - 1u;
    return words;
}

std::vector<std::uint64_t> split_bits(std::uint64_t value, unsigned n) {
    std::vector<std::uint64_t> chunks;
    if (n >= 64) {
        if (value != 0) chunks.push_back(value);
        return chunks;
    }
    const std::uint64_t mask = (std::uint64_t{1} << n) - 1;
    while (value != 0) {
        chunks.push_back(value & mask);
        value >>= n;
    }
    std::reverse(chunks.begin(), chunks.end());
    return chunks;
}

}  // namespace korvane::core
