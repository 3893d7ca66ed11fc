#include "core/regions.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KORVANE_X86_DISPATCH 1
#include <immintrin.h>
#endif

namespace korvane::core {

namespace {

// The kernels work on blocks of 64 samples, one bit per sample in a 64-bit
// word: the comparisons of a block become two words (above, below), region
// membership and "previous sample" become word arithmetic (a shift carries
// the last sample of a block into the next), and the words themselves are
// the result. This keeps the comparisons in wide registers and the rest
// branch-free.
constexpr std::size_t kBlock = kSamplesPerWord;

struct BlockBits {
    std::uint64_t above;
    std::uint64_t below;
};

// above: x > high (x >= high when AboveInclusive); below: x < low (x <= low
// when BelowInclusive). NaN compares false both ways.
template <bool AboveInclusive, bool BelowInclusive>
BlockBits compare_scalar(const double* x, std::size_t count, double low, double high) {
    BlockBits bits{0, 0};
    for (std::size_t i = 0; i < count; ++i) {
        const bool above = AboveInclusive ? x[i] >= high : x[i] > high;
        const bool below = BelowInclusive ? x[i] <= low : x[i] < low;
        bits.above |= static_cast<std::uint64_t>(above) << i;
        bits.below |= static_cast<std::uint64_t>(below) << i;
    }
    return bits;
}

template <bool AboveInclusive, bool BelowInclusive>
BlockBits compare_full_block_scalar(const double* x, double low, double high) {
    return compare_scalar<AboveInclusive, BelowInclusive>(x, kBlock, low, high);
}

#ifdef KORVANE_X86_DISPATCH
// Ordered, quiet predicates: false for NaN, no exception on quiet NaN.
template <bool AboveInclusive, bool BelowInclusive>
__attribute__((target("avx2"))) BlockBits compare_full_block_avx2(const double* x, double low,
                                                                  double high) {
    const __m256d lo = _mm256_set1_pd(low);
    const __m256d hi = _mm256_set1_pd(high);
    BlockBits bits{0, 0};
    for (std::size_t i = 0; i < kBlock; i += 4) {
        const __m256d v = _mm256_loadu_pd(x + i);
        const __m256d above = AboveInclusive ? _mm256_cmp_pd(v, hi, _CMP_GE_OQ)
                                             : _mm256_cmp_pd(v, hi, _CMP_GT_OQ);
        const __m256d below = BelowInclusive ? _mm256_cmp_pd(v, lo, _CMP_LE_OQ)
                                             : _mm256_cmp_pd(v, lo, _CMP_LT_OQ);
        bits.above |= static_cast<std::uint64_t>(_mm256_movemask_pd(above)) << i;
        bits.below |= static_cast<std::uint64_t>(_mm256_movemask_pd(below)) << i;
    }
    return bits;
}

// SSE2 is part of every x86-64 processor.
template <bool AboveInclusive, bool BelowInclusive>
BlockBits compare_full_block_sse2(const double* x, double low, double high) {
    const __m128d lo = _mm_set1_pd(low);
    const __m128d hi = _mm_set1_pd(high);
    BlockBits bits{0, 0};
    for (std::size_t i = 0; i < kBlock; i += 2) {
        const __m128d v = _mm_loadu_pd(x + i);
        const __m128d above = AboveInclusive ? _mm_cmpge_pd(v, hi) : _mm_cmpgt_pd(v, hi);
        const __m128d below = BelowInclusive ? _mm_cmple_pd(v, lo) : _mm_cmplt_pd(v, lo);
        bits.above |= static_cast<std::uint64_t>(_mm_movemask_pd(above)) << i;
        bits.below |= static_cast<std::uint64_t>(_mm_movemask_pd(below)) << i;
    }
    return bits;
}
#endif

using CompareBlock = BlockBits (*)(const double*, double, double);
using CompareTail = BlockBits (*)(const double*, std::size_t, double, double);

struct Comparator {
    CompareBlock block;
    CompareTail tail;
};

// The widest comparisons the processor offers, unless a test asked for others.
std::atomic<KernelSet> g_kernel_set{KernelSet::Widest};

bool use_avx2() {
#ifdef KORVANE_X86_DISPATCH
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    return has_avx2 && g_kernel_set == KernelSet::Widest;
#else
    return false;
#endif
}

[[maybe_unused]] bool use_sse2() { return g_kernel_set != KernelSet::Portable; }

template <bool AboveInclusive, bool BelowInclusive>
Comparator comparator_for() {
    constexpr CompareTail tail = &compare_scalar<AboveInclusive, BelowInclusive>;
#ifdef KORVANE_X86_DISPATCH
    if (use_avx2()) return {&compare_full_block_avx2<AboveInclusive, BelowInclusive>, tail};
    if (use_sse2()) return {&compare_full_block_sse2<AboveInclusive, BelowInclusive>, tail};
#endif
    return {&compare_full_block_scalar<AboveInclusive, BelowInclusive>, tail};
}

Comparator comparator_for(BandRule rule) {
    if (rule.above_inclusive) {
        return rule.below_inclusive ? comparator_for<true, true>() : comparator_for<true, false>();
    }
    return rule.below_inclusive ? comparator_for<false, true>() : comparator_for<false, false>();
}

BlockBits compare(const Comparator& cmp, const double* x, std::size_t count, double low,
                  double high) {
    return count == kBlock ? cmp.block(x, low, high) : cmp.tail(x, count, low, high);
}

std::uint64_t valid_bits(std::size_t count) {
    return count == kBlock ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

// Which region bits make a sample a member of a region, as all-ones or
// all-zero words.
struct Membership {
    std::uint64_t above;
    std::uint64_t below;
    std::uint64_t at;
};

Membership membership_of(Region region) {
    constexpr std::uint64_t all = ~std::uint64_t{0};
    switch (region) {
        case Region::At: return {0, 0, all};
        case Region::Above: return {all, 0, 0};
        case Region::Below: return {0, all, 0};
        case Region::Outside: return {all, all, 0};
    }
    return {0, 0, 0};
}

std::uint64_t members(const BlockBits& bits, const Membership& m, std::uint64_t valid) {
    const std::uint64_t at = ~(bits.above | bits.below) & valid;
    return (bits.above & m.above) | (bits.below & m.below) | (at & m.at);
}

// Region search over blocks. `on_block(first, count, matches)` receives each
// block's match word and returns false to stop.
template <typename OnBlock>
void scan_regions(std::span<const double> samples, Band band, BandRule rule, Region region,
                  std::optional<Region> from_region, OnBlock&& on_block) {
    const Comparator cmp = comparator_for(rule);
    const Membership in_region = membership_of(region);
    const Membership in_from = membership_of(from_region.value_or(Region::At));
    // Membership of the sample before the block; none before the first.
    std::uint64_t carry = 0;
    for (std::size_t first = 0; first < samples.size(); first += kBlock) {
        const std::size_t count = std::min(kBlock, samples.size() - first);
        const std::uint64_t valid = valid_bits(count);
        const BlockBits bits = compare(cmp, samples.data() + first, count, band.low, band.high);
        std::uint64_t matches = members(bits, in_region, valid);
        if (from_region) {
            const std::uint64_t from = members(bits, in_from, valid);
            matches &= (from << 1) | carry;
            carry = from >> 63;
        }
        if (!on_block(first, count, matches)) return;
    }
}

// The four comparisons of the edge test against one level.
struct LevelBits {
    std::uint64_t at_or_above;  // x >= v
    std::uint64_t below;        // x < v
    std::uint64_t at_or_below;  // x <= v
    std::uint64_t above;        // x > v
};

LevelBits level_scalar(const double* x, std::size_t count, double level) {
    LevelBits bits{0, 0, 0, 0};
    for (std::size_t i = 0; i < count; ++i) {
        bits.at_or_above |= static_cast<std::uint64_t>(x[i] >= level) << i;
        bits.below |= static_cast<std::uint64_t>(x[i] < level) << i;
        bits.at_or_below |= static_cast<std::uint64_t>(x[i] <= level) << i;
        bits.above |= static_cast<std::uint64_t>(x[i] > level) << i;
    }
    return bits;
}

LevelBits level_full_block_scalar(const double* x, double level) {
    return level_scalar(x, kBlock, level);
}

#ifdef KORVANE_X86_DISPATCH
__attribute__((target("avx2"))) LevelBits level_full_block_avx2(const double* x, double level) {
    const __m256d v = _mm256_set1_pd(level);
    LevelBits bits{0, 0, 0, 0};
    for (std::size_t i = 0; i < kBlock; i += 4) {
        const __m256d s = _mm256_loadu_pd(x + i);
        const auto word = [&](int predicate_mask) {
            return static_cast<std::uint64_t>(predicate_mask) << i;
        };
        bits.at_or_above |= word(_mm256_movemask_pd(_mm256_cmp_pd(s, v, _CMP_GE_OQ)));
        bits.below |= word(_mm256_movemask_pd(_mm256_cmp_pd(s, v, _CMP_LT_OQ)));
        bits.at_or_below |= word(_mm256_movemask_pd(_mm256_cmp_pd(s, v, _CMP_LE_OQ)));
        bits.above |= word(_mm256_movemask_pd(_mm256_cmp_pd(s, v, _CMP_GT_OQ)));
    }
    return bits;
}

LevelBits level_full_block_sse2(const double* x, double level) {
    const __m128d v = _mm_set1_pd(level);
    LevelBits bits{0, 0, 0, 0};
    for (std::size_t i = 0; i < kBlock; i += 2) {
        const __m128d s = _mm_loadu_pd(x + i);
        bits.at_or_above |= static_cast<std::uint64_t>(_mm_movemask_pd(_mm_cmpge_pd(s, v))) << i;
        bits.below |= static_cast<std::uint64_t>(_mm_movemask_pd(_mm_cmplt_pd(s, v))) << i;
        bits.at_or_below |= static_cast<std::uint64_t>(_mm_movemask_pd(_mm_cmple_pd(s, v))) << i;
        bits.above |= static_cast<std::uint64_t>(_mm_movemask_pd(_mm_cmpgt_pd(s, v))) << i;
    }
    return bits;
}
#endif

struct LevelComparator {
    LevelBits (*block)(const double*, double);
    LevelBits (*tail)(const double*, std::size_t, double);
};

LevelComparator level_comparator() {
#ifdef KORVANE_X86_DISPATCH
    if (use_avx2()) return {&level_full_block_avx2, &level_scalar};
    if (use_sse2()) return {&level_full_block_sse2, &level_scalar};
#endif
    return {&level_full_block_scalar, &level_scalar};
}

}  // namespace

void use_kernels(KernelSet set) { g_kernel_set = set; }

bool is_transition_search(Region region, std::optional<Region> from_region) {
    if (!from_region) return false;
    return (region == Region::Above && *from_region == Region::Below) ||
           (region == Region::Below && *from_region == Region::Above);
}

BandRule band_rule(Region region, std::optional<Region> from_region) {
    if (!is_transition_search(region, from_region)) return {};
    // Entering "above" from "below": below is sample <= v. Entering "below"
    // from "above": above is sample >= v.
    if (region == Region::Above) return {.above_inclusive = false, .below_inclusive = true};
    return {.above_inclusive = true, .below_inclusive = false};
}

std::size_t region_bits(std::span<const double> samples, Band band, BandRule rule, Region region,
                        std::optional<Region> from_region, std::span<std::uint64_t> words) {
    samples = samples.first(std::min(samples.size(), words.size() * kBlock));
    std::size_t total = 0;
    scan_regions(samples, band, rule, region, from_region,
                 [&](std::size_t first, std::size_t, std::uint64_t matches) {
                     words[first / kBlock] = matches;
                     total += static_cast<std::size_t>(std::popcount(matches));
                     return true;
                 });
    return total;
}

std::optional<std::size_t> first_in_region(std::span<const double> samples, Band band,
                                           BandRule rule, Region region,
                                           std::optional<Region> from_region) {
    std::optional<std::size_t> found;
    scan_regions(samples, band, rule, region, from_region,
                 [&](std::size_t first, std::size_t, std::uint64_t matches) {
                     if (matches == 0) return true;
                     found = first + static_cast<std::size_t>(std::countr_zero(matches));
                     return false;
                 });
    return found;
}

std::size_t region_bits_from_labels(std::span<const std::uint8_t> labels, Region region,
                                   std::optional<Region> from_region,
                                   std::span<std::uint64_t> words) {
    const std::size_t n = std::min(labels.size(), words.size() * kBlock);
    const Membership in_region = membership_of(region);
    const Membership in_from = membership_of(from_region.value_or(Region::At));
    std::uint64_t carry = 0;
    std::size_t total = 0;
    for (std::size_t first = 0; first < n; first += kBlock) {
        const std::size_t count = std::min(kBlock, n - first);
        BlockBits bits{0, 0};
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t label = labels[first + i];
            bits.above |= static_cast<std::uint64_t>((label & kAboveBit) != 0) << i;
            bits.below |= static_cast<std::uint64_t>((label & kBelowBit) != 0) << i;
        }
        const std::uint64_t valid = valid_bits(count);
        std::uint64_t matches = members(bits, in_region, valid);
        if (from_region) {
            const std::uint64_t from = members(bits, in_from, valid);
            matches &= (from << 1) | carry;
            carry = from >> 63;
        }
        words[first / kBlock] = matches;
        total += static_cast<std::size_t>(std::popcount(matches));
    }
    return total;
}

std::size_t edge_bits(std::span<const double> samples, double level, EdgeDirections directions,
                      std::span<std::uint64_t> words) {
    const std::size_t n = std::min(samples.size(), words.size() * kBlock);
    const LevelComparator cmp = level_comparator();
    std::uint64_t carry_below = 0;  // previous sample < v
    std::uint64_t carry_above = 0;  // previous sample > v
    const std::uint64_t rising = directions.rising ? ~std::uint64_t{0} : 0;
    const std::uint64_t falling = directions.falling ? ~std::uint64_t{0} : 0;
    std::size_t total = 0;
    for (std::size_t first = 0; first < n; first += kBlock) {
        const std::size_t count = std::min(kBlock, n - first);
        const double* x = samples.data() + first;
        const LevelBits b = count == kBlock ? cmp.block(x, level) : cmp.tail(x, count, level);
        const std::uint64_t up = b.at_or_above & ((b.below << 1) | carry_below);
        const std::uint64_t down = b.at_or_below & ((b.above << 1) | carry_above);
        carry_below = b.below >> 63;
        carry_above = b.above >> 63;
        const std::uint64_t edges = (up & rising) | (down & falling);
        words[first / kBlock] = edges;
        total += static_cast<std::size_t>(std::popcount(edges));
    }
    return total;
}

std::size_t edge_bits_from_labels(std::span<const std::uint8_t> labels, EdgeDirections directions,
                                  std::span<std::uint64_t> words) {
    const std::size_t n = std::min(labels.size(), words.size() * kBlock);
    std::fill(words.begin(), words.end(), 0);
    std::size_t total = 0;
    for (std::size_t k = 1; k < n; ++k) {
        const std::uint8_t now = labels[k];
        const std::uint8_t before = labels[k - 1];
        const bool up = directions.rising && (now & kAtOrAboveBit) && (before & kBelowLevelBit);
        const bool down = directions.falling && (now & kAtOrBelowBit) && (before & kAboveLevelBit);
        if (up || down) {
            words[k / kBlock] |= std::uint64_t{1} << (k % kBlock);
            ++total;
        }
    }
    return total;
}

namespace {

// Position of the first bit equal to `value` at or after `from`; the number
// of bits when there is none.
std::size_t find_bit(std::span<const std::uint64_t> words, std::size_t from, bool value) {
    const std::size_t bits = words.size() * kBlock;
    for (std::size_t w = from / kBlock; w < words.size(); ++w) {
        std::uint64_t word = value ? words[w] : ~words[w];
        if (w == from / kBlock) word &= ~std::uint64_t{0} << (from % kBlock);
        if (word != 0) return w * kBlock + static_cast<std::size_t>(std::countr_zero(word));
    }
    return bits;
}

}  // namespace

std::optional<SampleRun> single_run(std::span<const std::uint64_t> words) {
    const std::size_t bits = words.size() * kBlock;
    const std::size_t begin = find_bit(words, 0, true);
    if (begin == bits) return SampleRun{0, 0};
    const std::size_t end = find_bit(words, begin, false);
    if (end < bits && find_bit(words, end, true) != bits) return std::nullopt;
    return SampleRun{begin, end};
}

std::size_t gather_marked(std::span<const std::uint64_t> words, std::span<const std::int64_t> source,
                          std::span<std::int64_t> target) {
    std::size_t out = 0;
    const std::size_t n = std::min(source.size(), words.size() * kBlock);
    for (std::size_t w = 0; w * kBlock < n; ++w) {
        const std::size_t first = w * kBlock;
        const std::size_t count = std::min(kBlock, n - first);
        std::uint64_t word = words[w] & valid_bits(count);
        if (word == ~std::uint64_t{0} && out + kBlock <= target.size()) {
            std::memcpy(target.data() + out, source.data() + first, kBlock * sizeof(std::int64_t));
            out += kBlock;
            continue;
        }
        while (word != 0 && out < target.size()) {
            target[out++] = source[first + static_cast<std::size_t>(std::countr_zero(word))];
            word &= word - 1;
        }
    }
    return out;
}

void spread_marks(std::span<const std::uint64_t> words, std::span<std::uint8_t> bytes) {
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        const std::size_t w = k / kBlock;
        bytes[k] = w < words.size() ? static_cast<std::uint8_t>((words[w] >> (k % kBlock)) & 1) : 0;
    }
}

WalkLabel walk_label(double sample, Band band) {
    if (sample > band.high) return WalkLabel::Above;
    if (sample < band.low) return WalkLabel::Below;
    return WalkLabel::At;
}

bool label_holds(WalkLabel label, Region region) {
    switch (region) {
        case Region::At: return label == WalkLabel::At;
        case Region::Above: return label == WalkLabel::Above;
        case Region::Below: return label == WalkLabel::Below;
        case Region::Outside: return label == WalkLabel::Above || label == WalkLabel::Below;
    }
    return false;
}

bool RegionWalk::push(WalkLabel current) {
    bool record = false;
    if (label_holds(current, region_)) {
        if (!from_region_ || label_holds(previous_, *from_region_)) {
            record = true;
        } else if (current != WalkLabel::At && previous_ == WalkLabel::At &&
                   label_holds(previous_run_, *from_region_)) {
            // Left the band into the region after entering the band from
            // `from_region`, however long the in-band run lasted.
            record = true;
        }
    }
    if (previous_ != current) {
        previous_run_ = previous_;
        previous_ = current;
    }
    return record;
}

}  // namespace korvane::core
