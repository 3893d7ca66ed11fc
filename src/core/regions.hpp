// Where samples lie against a value band, where they enter a region, and
// where they cross a level: the kernels of the region and edge searches.
//
// A band (low, high) splits the values into regions:
//   "above"   sample > high
//   "below"   sample < low
//   "outside" above or below
//   "at"      neither, so low <= sample <= high, and also NaN (it compares
//             false both ways)
// Masks hold one byte per sample, 1 where the sample matches, 0 elsewhere.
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

// The block comparisons use the widest vector instructions the processor
// has; tests and benchmarks may pin a narrower set to check it agrees.
enum class KernelSet { Widest, Sse2, Portable };
void use_kernels(KernelSet set);

// The two searches between "above" and "below" that need a single level.
bool is_transition_search(Region region, std::optional<Region> from_region);

// The rule for a search: the plain band, or the closed side of a transition.
BandRule band_rule(Region region, std::optional<Region> from_region);

// Region bits of one classified sample, as the generic (per-object) path
// produces them: bit 0 above, bit 1 below.
inline constexpr std::uint8_t kAboveBit = 1;
inline constexpr std::uint8_t kBelowBit = 2;

// mask[k] = sample k lies in `region` and, when `from_region` is given,
// sample k-1 lay in `from_region` (the first sample never matches then).
// `mask` must hold samples.size() bytes. Returns the number of matches.
std::size_t region_mask(std::span<const double> samples, Band band, BandRule rule, Region region,
                        std::optional<Region> from_region, std::span<std::uint8_t> mask);

// The same search over region bits already computed per sample (kAboveBit,
// kBelowBit); `mask` may be `bits` itself.
std::size_t region_mask_from_bits(std::span<const std::uint8_t> bits, Region region,
                                  std::optional<Region> from_region,
                                  std::span<std::uint8_t> mask);

// Position of the first sample that region_mask would mark, if any; stops
// reading at that sample's block.
std::optional<std::size_t> first_in_region(std::span<const double> samples, Band band,
                                           BandRule rule, Region region,
                                           std::optional<Region> from_region);

// Level crossings against the previous sample:
//   rising:  sample >= level after a previous sample < level
//   falling: sample <= level after a previous sample > level
// The first sample has no predecessor and is never an edge; NaN compares
// false, so neither a NaN sample nor the one after it is an edge.
struct EdgeDirections {
    bool rising = false;
    bool falling = false;
};

std::size_t edge_mask(std::span<const double> samples, double level, EdgeDirections directions,
                      std::span<std::uint8_t> mask);

// Edge comparisons already made per sample by the generic path.
inline constexpr std::uint8_t kAtOrAboveBit = 1;  // sample >= level
inline constexpr std::uint8_t kBelowLevelBit = 2;  // sample < level
inline constexpr std::uint8_t kAtOrBelowBit = 4;  // sample <= level
inline constexpr std::uint8_t kAboveLevelBit = 8;  // sample > level

std::size_t edge_mask_from_bits(std::span<const std::uint8_t> bits, EdgeDirections directions,
                                std::span<std::uint8_t> mask);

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
