#include "core/regions.hpp"

#include "core/kernel_dispatch.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

namespace korvane::core {

namespace {

// The kernels work on blocks of 64 samples, one bit per sample in a 64-bit
// word: the comparisons of a block become words, region membership and
// "previous sample" become word arithmetic (a shift carries the last sample
// of a block into the next), and the words themselves are the result. This
// keeps the comparisons in wide registers and the rest branch-free.
constexpr std::size_t kBlock = kSamplesPerWord;
constexpr std::uint64_t kAllBits = ~std::uint64_t{0};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint64_t valid_bits(std::size_t count) {
    return count == kBlock ? kAllBits : (std::uint64_t{1} << count) - 1;
}

// Which comparisons make a sample a member of a region, as all-ones or
// all-zero words.
struct Membership {
    std::uint64_t above;
    std::uint64_t below;
    std::uint64_t at;
};

Membership membership_of(Region region) {
    switch (region) {
        case Region::At: return {0, 0, kAllBits};
        case Region::Above: return {kAllBits, 0, 0};
        case Region::Below: return {0, kAllBits, 0};
        case Region::Outside: return {kAllBits, kAllBits, 0};
    }
    return {0, 0, 0};
}

std::uint64_t members(std::uint64_t above, std::uint64_t below, const Membership& m,
                      std::uint64_t valid) {
    const std::uint64_t at = ~(above | below) & valid;
    return (above & m.above) | (below & m.below) | (at & m.at);
}

// Comparisons of a block as two words: above (x > high, or x >= high when
// AboveInclusive) and below (x < low, or x <= low when BelowInclusive). NaN
// compares false both ways.
struct BlockBits {
    std::uint64_t above;
    std::uint64_t below;
};

// Edges need two comparisons per sample: a = x >= v and b = x <= v. A number
// is always one or both, NaN neither, so "x < v" is b and not a, and "x > v"
// is a and not b.
struct LevelBits {
    std::uint64_t at_or_above;
    std::uint64_t at_or_below;
};

// The state of a region scan between blocks, and what it does with one
// block's comparisons.
struct RegionScan {
    Membership region;
    Membership from;
    bool has_from;
    std::uint64_t carry = 0;  // membership of the sample before the block

    template <typename OnBlock>
    bool consume(const BlockBits& bits, std::size_t first, std::size_t count, OnBlock& on_block) {
        const std::uint64_t valid = valid_bits(count);
        std::uint64_t matches = members(bits.above, bits.below, region, valid);
        if (has_from) {
            const std::uint64_t previous = members(bits.above, bits.below, from, valid);
            matches &= (previous << 1) | carry;
            carry = previous >> 63;
        }
        return on_block(first, count, matches);
    }
};

// The state of an edge scan between blocks.
struct EdgeScan {
    std::uint64_t rising;   // all ones when rising edges count
    std::uint64_t falling;  // all ones when falling edges count
    std::uint64_t carry_a = 0;
    std::uint64_t carry_b = 0;

    std::uint64_t consume(const LevelBits& bits) {
        const std::uint64_t a = bits.at_or_above;
        const std::uint64_t b = bits.at_or_below;
        const std::uint64_t prev_a = (a << 1) | carry_a;
        const std::uint64_t prev_b = (b << 1) | carry_b;
        carry_a = a >> 63;
        carry_b = b >> 63;
        // Before the first sample both are 0, so it is never an edge.
        const std::uint64_t prev_below = prev_b & ~prev_a;
        const std::uint64_t prev_above = prev_a & ~prev_b;
        return (a & prev_below & rising) | (b & prev_above & falling);
    }
};

// Runs at least this long are copied with non-temporal stores (copy_run).
constexpr std::size_t kStreamedRun = 512;

}  // namespace

#define KORVANE_KERNELS_SOURCE "core/regions_kernels.inc"
#include "core/kernels_per_target.inc"

namespace {

template <bool AboveInclusive, bool BelowInclusive, typename OnBlock>
void scan_regions_with(std::span<const double> samples, Band band, RegionScan& scan,
                       OnBlock& on_block) {
    KORVANE_DISPATCH(scan_regions<AboveInclusive, BelowInclusive>(samples, band, scan, on_block));
}

// Region search over blocks. `on_block(first, count, matches)` receives each
// block's match word and returns false to stop.
template <typename OnBlock>
void scan_regions(std::span<const double> samples, Band band, BandRule rule, Region region,
                  std::optional<Region> from_region, OnBlock&& on_block) {
    RegionScan scan{membership_of(region), membership_of(from_region.value_or(Region::At)),
                    from_region.has_value()};
    if (rule.above_inclusive) {
        if (rule.below_inclusive) {
            return scan_regions_with<true, true>(samples, band, scan, on_block);
        }
        return scan_regions_with<true, false>(samples, band, scan, on_block);
    }
    if (rule.below_inclusive) {
        return scan_regions_with<false, true>(samples, band, scan, on_block);
    }
    scan_regions_with<false, false>(samples, band, scan, on_block);
}

template <typename OnBlock>
void scan_edges(std::span<const double> samples, double level, EdgeScan& scan, OnBlock&& on_block) {
    KORVANE_DISPATCH(scan_edges(samples, level, scan, on_block));
}

// Bits set in a word, without relying on a popcount instruction that the
// baseline instruction set lacks.
inline std::size_t count_marks(std::uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555u);
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fu;
    return static_cast<std::size_t>((x * 0x0101010101010101u) >> 56);
}

}  // namespace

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
                     total += count_marks(matches);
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
        std::uint64_t above = 0;
        std::uint64_t below = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t label = labels[first + i];
            above |= static_cast<std::uint64_t>((label & kAboveBit) != 0) << i;
            below |= static_cast<std::uint64_t>((label & kBelowBit) != 0) << i;
        }
        const std::uint64_t valid = valid_bits(count);
        std::uint64_t matches = members(above, below, in_region, valid);
        if (from_region) {
            const std::uint64_t from = members(above, below, in_from, valid);
            matches &= (from << 1) | carry;
            carry = from >> 63;
        }
        words[first / kBlock] = matches;
        total += count_marks(matches);
    }
    return total;
}

std::size_t edge_bits(std::span<const double> samples, double level, EdgeDirections directions,
                      std::span<std::uint64_t> words) {
    samples = samples.first(std::min(samples.size(), words.size() * kBlock));
    EdgeScan scan{directions.rising ? kAllBits : 0, directions.falling ? kAllBits : 0};
    std::size_t total = 0;
    scan_edges(samples, level, scan, [&](std::size_t first, std::uint64_t edges) {
        words[first / kBlock] = edges;
        total += count_marks(edges);
    });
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

std::size_t gather_marked(std::span<const std::uint64_t> words,
                          std::span<const std::int64_t> source, std::span<std::int64_t> target) {
    const std::size_t n = std::min(source.size(), words.size() * kBlock);
    std::size_t out = 0;
    // Whole words of marks are copied as one run: captures stay in a region
    // for many samples, so most of a result is long runs.
    std::size_t run_first = 0;
    std::size_t run_length = 0;
    auto flush_run = [&] {
        const std::size_t length = std::min(run_length, target.size() - out);
        KORVANE_DISPATCH(copy_run(source.data() + run_first, target.data() + out, length));
        out += length;
        run_length = 0;
    };
    for (std::size_t first = 0; first < n && out < target.size(); first += kBlock) {
        const std::size_t count = std::min(kBlock, n - first);
        std::uint64_t word = words[first / kBlock] & valid_bits(count);
        if (count == kBlock && word == ~std::uint64_t{0}) {
            if (run_length == 0) run_first = first;
            run_length += kBlock;
            continue;
        }
        if (run_length != 0) flush_run();
        while (word != 0 && out < target.size()) {
            target[out++] = source[first + static_cast<std::size_t>(std::countr_zero(word))];
            word &= word - 1;
        }
    }
    if (run_length != 0) flush_run();
    KORVANE_DISPATCH(end_runs());  // the streamed stores are seen before the result is used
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

namespace {

template <typename T>
void labels_against_band(std::span<const T> samples, Band band, BandRule rule,
                         std::span<std::uint8_t> labels) {
    const std::size_t n = std::min(samples.size(), labels.size());
    const T high = band.high;
    const T low = band.low;
    // Each comparison false for NaN, as the double kernels' are.
    for (std::size_t k = 0; k < n; ++k) {
        const T x = samples[k];
        const bool above = rule.above_inclusive ? x >= high : x > high;
        const bool below = rule.below_inclusive ? x <= low : x < low;
        labels[k] = static_cast<std::uint8_t>((above ? kAboveBit : 0) | (below ? kBelowBit : 0));
    }
}

template <typename T>
void labels_against_level(std::span<const T> samples, double level, EdgeDirections directions,
                          std::span<std::uint8_t> labels) {
    const std::size_t n = std::min(samples.size(), labels.size());
    const T at = level;
    const std::uint8_t rising_bits = directions.rising ? kAtOrAboveBit | kBelowLevelBit : 0;
    const std::uint8_t falling_bits = directions.falling ? kAtOrBelowBit | kAboveLevelBit : 0;
    const std::uint8_t asked = rising_bits | falling_bits;
    for (std::size_t k = 0; k < n; ++k) {
        const T x = samples[k];
        const std::uint8_t all = static_cast<std::uint8_t>(
            (x >= at ? kAtOrAboveBit : 0) | (x < at ? kBelowLevelBit : 0) |
            (x <= at ? kAtOrBelowBit : 0) | (x > at ? kAboveLevelBit : 0));
        labels[k] = static_cast<std::uint8_t>(all & asked);
    }
}

}  // namespace

void region_labels(std::span<const double> samples, Band band, BandRule rule,
                   std::span<std::uint8_t> labels) {
    labels_against_band(samples, band, rule, labels);
}

void edge_labels(std::span<const double> samples, double level, EdgeDirections directions,
                 std::span<std::uint8_t> labels) {
    labels_against_level(samples, level, directions, labels);
}

namespace {

// Long doubles are searched chunk by chunk through the double kernels: each
// chunk's nearest doubles are made in a buffer that stays in the cache, and
// searched there. Rounding keeps order, so a double on one side of a level
// tells the sample's side; only a sample whose double equals a level is
// compared itself, in its own width (as is its follower, which looks back at
// it, and the first sample of each chunk, whose predecessor the chunk does
// not hold). Chunks start at multiples of a word's samples.
constexpr std::size_t kWideChunk = 256 * kBlock;

void set_mark(std::span<std::uint64_t> words, std::size_t k, bool marked, std::size_t& total) {
    const std::uint64_t bit = std::uint64_t{1} << (k % kBlock);
    std::uint64_t& word = words[k / kBlock];
    const bool was = (word & bit) != 0;
    if (was == marked) return;
    word ^= bit;
    if (marked) {
        ++total;
    } else {
        --total;
    }
}

// Runs `search(doubles, first, words_of_chunk)` over each chunk's nearest
// doubles and returns the sum of its counts; `recheck` collects the
// positions whose marks the doubles cannot tell.
template <typename Search>
std::size_t search_in_chunks(std::span<const long double> samples, double low, double high,
                             std::span<std::uint64_t> words, std::vector<std::size_t>& recheck,
                             Search&& search) {
    std::vector<double> nearest(std::min(samples.size(), kWideChunk));
    std::size_t total = 0;
    for (std::size_t start = 0; start < samples.size(); start += kWideChunk) {
        const std::size_t count = std::min(kWideChunk, samples.size() - start);
        for (std::size_t j = 0; j < count; ++j) nearest[j] = static_cast<double>(samples[start + j]);
        const std::span<const double> chunk(nearest.data(), count);
        total += search(chunk, words.subspan(start / kBlock, words_for(count)));
        if (start > 0) recheck.push_back(start);
        // A chunk without a double on a level is told by a loop without a
        // branch, in a form the compiler turns into vector compares (a sum
        // of doubles; a sum of the comparisons' truth values it leaves).
        double hits = 0.0;
        for (const double d : chunk) hits += (d == low ? 1.0 : 0.0) + (d == high ? 1.0 : 0.0);
        if (hits == 0.0) continue;
        for (std::size_t j = 0; j < count; ++j) {
            if (chunk[j] != low && chunk[j] != high) continue;
            recheck.push_back(start + j);
            if (start + j + 1 < samples.size()) recheck.push_back(start + j + 1);
        }
    }
    return total;
}

}  // namespace

std::size_t region_bits(std::span<const long double> samples, Band band, BandRule rule,
                        Region region, std::optional<Region> from_region,
                        std::span<std::uint64_t> words) {
    samples = samples.first(std::min(samples.size(), words.size() * kBlock));
    std::vector<std::size_t> recheck;
    std::size_t total = search_in_chunks(
        samples, band.low, band.high, words, recheck,
        [&](std::span<const double> chunk, std::span<std::uint64_t> chunk_words) {
            return region_bits(chunk, band, rule, region, from_region, chunk_words);
        });
    const auto label_of = [&](std::size_t k) {
        std::uint8_t label = 0;
        labels_against_band(samples.subspan(k, 1), band, rule, std::span<std::uint8_t>(&label, 1));
        return label;
    };
    const auto in = [](std::uint8_t label, Region r) {
        const bool above = (label & kAboveBit) != 0;
        const bool below = (label & kBelowBit) != 0;
        switch (r) {
            case Region::At: return !above && !below;
            case Region::Above: return above;
            case Region::Below: return below;
            case Region::Outside: return above || below;
        }
        return false;
    };
    for (const std::size_t k : recheck) {
        const bool marked = in(label_of(k), region) &&
                            (!from_region || (k > 0 && in(label_of(k - 1), *from_region)));
        set_mark(words, k, marked, total);
    }
    return total;
}

std::size_t edge_bits(std::span<const long double> samples, double level,
                      EdgeDirections directions, std::span<std::uint64_t> words) {
    samples = samples.first(std::min(samples.size(), words.size() * kBlock));
    std::vector<std::size_t> recheck;
    std::size_t total = search_in_chunks(
        samples, level, level, words, recheck,
        [&](std::span<const double> chunk, std::span<std::uint64_t> chunk_words) {
            return edge_bits(chunk, level, directions, chunk_words);
        });
    const long double at = level;
    for (const std::size_t k : recheck) {
        if (k == 0) continue;  // the first sample is never an edge
        const long double x = samples[k];
        const long double before = samples[k - 1];
        const bool edge = (directions.rising && x >= at && before < at) ||
                          (directions.falling && x <= at && before > at);
        set_mark(words, k, edge, total);
    }
    return total;
}

std::optional<std::size_t> first_in_region(std::span<const long double> samples, Band band,
                                           BandRule rule, Region region,
                                           std::optional<Region> from_region) {
    // Stretch by stretch, each with the last sample of the one before, which
    // gives its first sample a predecessor (and was no match there).
    constexpr std::size_t kStretch = 4096;
    std::vector<std::uint64_t> words(words_for(kStretch + 1));
    for (std::size_t start = 0; start < samples.size(); start += kStretch) {
        const std::size_t from = start == 0 ? 0 : start - 1;
        const std::size_t end = std::min(samples.size(), start + kStretch);
        const std::span<const long double> stretch = samples.subspan(from, end - from);
        std::fill(words.begin(), words.end(), 0);
        if (region_bits(stretch, band, rule, region, from_region,
                        std::span<std::uint64_t>(words.data(), words_for(stretch.size()))) == 0) {
            continue;
        }
        for (std::size_t k = start - from; k < stretch.size(); ++k) {
            if ((words[k / kBlock] >> (k % kBlock)) & 1u) return from + k;
        }
    }
    return std::nullopt;
}

}  // namespace korvane::core
