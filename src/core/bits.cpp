/*
 * Cuts integers into pieces with shifts and masks, each function working on its arguments alone.
 * The 32-bit words come out lowest first, while the n-bit chunks come out most significant first.
 * For numbers given as bytes, bits_at gathers chunks that fit in 64 bits, and copy_bits extracts
 * wider stretches into a byte buffer. Positions beyond the given bytes read as zero.
 */
#include "core/bits.hpp"

#include <algorithm>
#include <stdexcept>

namespace korvane::core {

Int64Halves split_int64(std::int64_t value) {
    const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(value));
    const std::int64_t quotient = value >> 32;  // arithmetic shift: the floor quotient
    // Adding 1 before negating and again afterwards gives the magnitude without ever negating the
    // lowest value. For value -1 the quotient is -1, so high is 1 and low is 0xFFFFFFFF.
    const std::uint64_t high = quotient < 0 ? static_cast<std::uint64_t>(-(quotient + 1)) + 1
                                            : static_cast<std::uint64_t>(quotient);
    return {high, low};
}

std::vector<std::uint32_t> split_words(std::int64_t value, unsigned parts, unsigned top_bits) {
    std::vector<std::uint32_t> words(parts, 0);
    const auto pattern = static_cast<std::uint64_t>(value);
    const std::uint32_t sign_fill = value < 0 ? 0xFFFFFFFFu : 0u;
    for (unsigned k = 0; k < parts; ++k) {
        // Words past the second repeat the sign, since shifting a 64-bit value by 64 or more is
        // undefined. For -1 with 3 parts and top_bits 4 the words are 0xFFFFFFFF, 0xFFFFFFFF and
        // 0xF.
        words[k] = k < 2 ? static_cast<std::uint32_t>(pattern >> (32 * k)) : sign_fill;
    }
    // A full top word skips the mask because 1u << 32 is undefined; with no parts there is no last
    // word to index.
    if (parts > 0 && top_bits < 32) words[parts - 1] &= (1u << top_bits) - 1u;
    return words;
}

std::vector<std::uint32_t> words_of_bytes(std::span<const std::uint8_t> little_endian,
                                          unsigned parts, unsigned top_bits) {
    std::vector<std::uint32_t> words(parts, 0);
    // Bytes beyond the requested words are ignored, which keeps i / 4 inside the vector.
    const std::size_t usable = std::min<std::size_t>(little_endian.size(), std::size_t{4} * parts);
    for (std::size_t i = 0; i < usable; ++i) {
        words[i / 4] |= static_cast<std::uint32_t>(little_endian[i]) << (8 * (i % 4));
    }
    if (parts > 0 && top_bits < 32) words[parts - 1] &= (1u << top_bits) - 1u;
    return words;
}

namespace {

// The `n` bits (n at most 64) from bit `position` on; bits past the end are 0.
std::uint64_t bits_at(std::span<const std::uint8_t> bytes, std::uint64_t position, unsigned n) {
    std::uint64_t value = 0;
    unsigned got = 0;
    while (got < n) {
        const std::uint64_t index = (position + got) / 8;
        if (index >= bytes.size()) break;
        const unsigned shift = static_cast<unsigned>((position + got) % 8);
        // Takes no more than the rest of this byte or the rest of the chunk. For position 6 and n
        // 5 that is 2 bits from byte 0, then 3 from byte 1, placed at bit 2.
        const unsigned take = std::min(8u - shift, n - got);
        const std::uint64_t piece =
            (static_cast<unsigned>(bytes[index]) >> shift) & ((1u << take) - 1u);
        value |= piece << got;
        got += take;
    }
    return value;
}

}  // namespace

std::vector<std::uint64_t> split_bits(std::span<const std::uint8_t> little_endian, unsigned n) {
    std::size_t used = little_endian.size();
    while (used > 0 && little_endian[used - 1] == 0) --used;
    std::vector<std::uint64_t> chunks;
    if (used == 0 || n == 0) return chunks;
    std::uint64_t bit_length = 8 * static_cast<std::uint64_t>(used - 1);
    for (unsigned top = little_endian[used - 1]; top != 0; top >>= 1) ++bit_length;
    // Rounds up, so the leading chunk may hold fewer than n significant bits. Bytes 0x00, 0x05
    // have 8 + 3 = 11 bits; with n 4 that makes 3 chunks: 5, 0, 0.
    const std::uint64_t count = (bit_length + n - 1) / n;
    chunks.resize(count);
    for (std::uint64_t k = 0; k < count; ++k) {
        chunks[count - 1 - k] = bits_at(little_endian.first(used), k * n, n);
    }
    return chunks;
}

void copy_bits(std::span<const std::uint8_t> little_endian, std::uint64_t position,
               std::uint64_t n, std::span<std::uint8_t> out) {
    // Adding the remainder separately avoids the wrap that n + 7 would have near 2^64.
    const std::uint64_t bytes = n / 8 + (n % 8 != 0 ? 1 : 0);
    if (out.size() < bytes) throw std::length_error("copy_bits: the output is too short");
    const std::uint64_t first = position / 8;
    const unsigned shift = static_cast<unsigned>(position % 8);
    const auto byte_at = [&](std::uint64_t index) -> unsigned {
        return index < little_endian.size() ? little_endian[index] : 0u;
    };
    for (std::uint64_t i = 0; i < bytes; ++i) {
        // first + i cannot wrap: the caller's position lies within the value.
        const unsigned low = byte_at(first + i) >> shift;
        const unsigned high = shift == 0 ? 0u : byte_at(first + i + 1) << (8 - shift);
        // Joins the upper bits of one byte with the lower bits of the next. From bytes 0xAB, 0xCD
        // at position 4, 0xA | 0xCD0 gives 0xCDA, kept as 0xDA.
        out[i] = static_cast<std::uint8_t>((low | high) & 0xFFu);
    }
    if (n % 8 != 0) out[bytes - 1] &= static_cast<std::uint8_t>((1u << (n % 8)) - 1u);
}

std::vector<std::uint64_t> split_bits(std::uint64_t value, unsigned n) {
    std::vector<std::uint64_t> chunks;
    if (n >= 64) {
        if (value != 0) chunks.push_back(value);
        return chunks;
    }
    const std::uint64_t mask = (std::uint64_t{1} << n) - 1;
    // Stopping at zero leaves no leading zero chunk. It relies on n being at least 1, as a shift
    // by 0 would never bring value down.
    while (value != 0) {
        chunks.push_back(value & mask);
        value >>= n;
    }
    std::reverse(chunks.begin(), chunks.end());
    return chunks;
}

}  // namespace korvane::core
