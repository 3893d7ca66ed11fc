// Where samples lie against a value band, where they enter a region, and
// where they cross a level: the kernels of the region and edge searches.
//
// A band (low, high) splits the values into regions:
//   "above"   sample > high
//   "below"   sample < low
//   "outside" above or below
//   "at"      neither, so low <= sample <= high, and also NaN (it compares
//             false both ways)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace korvane::core {

enum class Region : std::uint8_t { At, Above, Below, Outside };

struct Band {
    double low;
    double high;
};

// Which comparisons put a sample above or below the band. The plain band
// uses strict ones; a single-level transition search closes one side so that
// "above" and "below" together hold every sample and a sample equal to the
// level counts as lying in the region being left.
struct BandRule {
    bool above_inclusive = false;  // above: sample >= high instead of sample > high
    bool below_inclusive = false;  // below: sample <= low instead of sample < low
};

// The two searches between "above" and "below" that need a single level.
bool is_transition_search(Region region, std::optional<Region> from_region);

// The rule for a search: the plain band, or the closed side of a transition.
BandRule band_rule(Region region, std::optional<Region> from_region);

// Search results are marks, one bit per sample: bit i of word w marks sample
// 64 * w + i. Bits past the last sample are zero.
inline constexpr std::size_t kSamplesPerWord = 64;
inline constexpr std::size_t words_for(std::size_t samples) {
    return (samples + kSamplesPerWord - 1) / kSamplesPerWord;
}

// Marks the samples that lie in `region` and, when `from_region` is given,
// whose predecessor lay in `from_region` (then the first sample never
// matches). `words` must hold words_for(samples.size()) words. Returns the
// number of marked samples.
std::size_t region_bits(std::span<const double> samples, Band band, BandRule rule, Region region,
                        std::optional<Region> from_region, std::span<std::uint64_t> words);

// Position of the first sample that region_bits would mark, if any; reads
// no further than that sample's block.
std::optional<std::size_t> first_in_region(std::span<const double> samples, Band band,
                                           BandRule rule, Region region,
                                           std::optional<Region> from_region);

// The same search over samples that the caller has classified itself (the
// generic path, for samples that are not plain numbers): one label byte per
// sample holding these bits.
inline constexpr std::uint8_t kAboveBit = 1;
inline constexpr std::uint8_t kBelowBit = 2;

std::size_t region_bits_from_labels(std::span<const std::uint8_t> labels, Region region,
                                    std::optional<Region> from_region,
                                    std::span<std::uint64_t> words);

// region_bits over samples wider than double (long double), each compared
// exactly in its own width: a long double just above a bound is above it
// though it rounds to it as a double. The search runs on the samples'
// nearest doubles, chunk by chunk; only a sample whose double equals a
// bound is compared itself.
std::size_t region_bits(std::span<const long double> samples, Band band, BandRule rule,
                        Region region, std::optional<Region> from_region,
                        std::span<std::uint64_t> words);
std::optional<std::size_t> first_in_region(std::span<const long double> samples, Band band,
                                           BandRule rule, Region region,
                                           std::optional<Region> from_region);

// The labels of doubles against a band, as the kernels compare them (the
// nearest doubles of numbers held as objects, whose labels the caller
// mends where a double equals a bound). `labels` holds one byte per sample.
void region_labels(std::span<const double> samples, Band band, BandRule rule,
                   std::span<std::uint8_t> labels);

// Level crossings against the previous sample:
//   rising:  sample >= level after a previous sample < level
//   falling: sample <= level after a previous sample > level
// The first sample has no predecessor and is never an edge; NaN compares
// false, so neither a NaN sample nor the one after it is an edge.
struct EdgeDirections {
    bool rising = false;
    bool falling = false;
};

std::size_t edge_bits(std::span<const double> samples, double level, EdgeDirections directions,
                      std::span<std::uint64_t> words);

// Edge comparisons made per sample by the generic path.
inline constexpr std::uint8_t kAtOrAboveBit = 1;   // sample >= level
inline constexpr std::uint8_t kBelowLevelBit = 2;  // sample < level
inline constexpr std::uint8_t kAtOrBelowBit = 4;   // sample <= level
inline constexpr std::uint8_t kAboveLevelBit = 8;  // sample > level

std::size_t edge_bits_from_labels(std::span<const std::uint8_t> labels, EdgeDirections directions,
                                  std::span<std::uint64_t> words);

// edge_bits over long double samples, compared exactly in their width (as
// region_bits does).
std::size_t edge_bits(std::span<const long double> samples, double level,
                      EdgeDirections directions, std::span<std::uint64_t> words);

// The edge labels of doubles against a level (the bits of the directions
// asked for only), for the caller to mend as region_labels' are.
void edge_labels(std::span<const double> samples, double level, EdgeDirections directions,
                 std::span<std::uint8_t> labels);

// Positions [begin, end) of marked samples that form one unbroken run;
// {0, 0} when nothing is marked; nullopt for two runs or more.
struct SampleRun {
    std::size_t begin;
    std::size_t end;
};
std::optional<SampleRun> single_run(std::span<const std::uint64_t> words);

// Copies source[k] of every marked k, in order, into target (at most
// target.size() values). Returns the number copied.
std::size_t gather_marked(std::span<const std::uint64_t> words,
                          std::span<const std::int64_t> source, std::span<std::int64_t> target);

// One byte per sample: 1 where marked, 0 elsewhere.
void spread_marks(std::span<const std::uint64_t> words, std::span<std::uint8_t> bytes);

// The label list of one sample in the sample-by-sample walk: None before
// the first sample, then ["at"], ["above", "outside"] or ["below", "outside"].
enum class WalkLabel : std::uint8_t { None, At, Above, Below };

// "above" is asked first, then "below".
WalkLabel walk_label(double sample, Band band);

// Whether `region` is one of the texts of a label list.
bool label_holds(WalkLabel label, Region region);

// The sample-by-sample region search. Besides a sample in the region whose
// predecessor lay in `from_region`, it records a sample that leaves the band
// into the region when the run before that in-band run lay in `from_region`.
// Feed the samples' labels in order; push() tells whether to record the
// sample just fed.
class RegionWalk {
public:
    RegionWalk(Region region, std::optional<Region> from_region)
        : region_(region), from_region_(from_region) {}

    bool push(WalkLabel current);

private:
    Region region_;
    std::optional<Region> from_region_;
    WalkLabel previous_ = WalkLabel::None;
    // The label of the run of equal labels before the run that holds the
    // previous sample.
    WalkLabel previous_run_ = WalkLabel::None;
};

}  // namespace korvane::core
