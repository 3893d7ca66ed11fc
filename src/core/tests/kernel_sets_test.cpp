// Every dispatched kernel, run in every kernel set the processor has, gives
// what the portable set gives: bit for bit, except e^x, whose vector form
// may round differently from std::exp in the last place.
#include "core/kernel_sets.hpp"
#include "core/band_count.hpp"
#include "core/reference_band.hpp"
#include "core/regions.hpp"
#include "core/step_response.hpp"
#include "core/vector_exp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace korvane::core;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// What a kernel gave, as bits: doubles by their bit pattern, counts as they are.
struct Outcome {
    // Comparing bit patterns lets a NaN equal the same NaN and tells -0.0 from 0.0; comparing
    // doubles with == would do neither.
    std::vector<std::uint64_t> bits;

    void add(double v) { bits.push_back(std::bit_cast<std::uint64_t>(v)); }
    // Integers must arrive as std::size_t: an int converts equally well to double, std::size_t and
    // bool, so the call would be ambiguous.
    void add(std::size_t v) { bits.push_back(v); }
    void add(bool v) { bits.push_back(v); }
    void add(const std::vector<double>& column) {
        for (double v : column) add(v);
    }
};

// Sample columns of many lengths (around vectors, blocks and the streaming
// threshold), with NaN, ties, infinities and values on the band edges.
std::vector<std::vector<double>> sample_columns() {
    // The seed is fixed, so a failing column number means the same samples on the next run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> value(-1.2, 1.2);
    // Four of the 61 outcomes pick a special value, so on average one sample in about fifteen is a
    // NaN, a band edge or an infinity.
    std::uniform_int_distribution<int> pick(0, 60);
    std::vector<std::vector<double>> columns;
    auto fill = [&](std::size_t n, bool with_nan) {
        std::vector<double> x(n);
        // Ordinary values are rounded to steps of 0.02, which leaves about 121 different ones.
        // Longer columns must therefore repeat values, and some land on 0.5 and -0.5 by
        // themselves. When NaN is not wanted, an outcome of 0 falls through to an ordinary value.
        for (double& v : x) {
            const int p = pick(rng);
            v = (p == 0 && with_nan) ? kNaN
                : p == 1             ? 0.5
                : p == 2             ? -0.5
                : p == 3             ? kInf
                                     : std::round(value(rng) * 50) / 50;
        }
        return x;
    };
    // The lengths sit just below, at and just above 8, 64 and 256, where a loop over whole vectors
    // or blocks hands over to its remainder. Zero covers the empty column. Each length comes once
    // without NaN and once with it.
    for (std::size_t n :
         {0u, 1u, 2u, 3u, 5u, 7u, 8u, 9u, 63u, 64u, 65u, 127u, 255u, 256u, 257u, 1000u, 3001u}) {
        columns.push_back(fill(n, false));
        columns.push_back(fill(n, true));
    }
    columns.push_back(fill((std::size_t{1} << 18) + 3, false));  // streamed edges
    return columns;
}

// A run must add its results in an order that depends only on the column, since two outcomes are
// compared position by position.
struct KernelCase {
    const char* name;
    std::function<Outcome(const std::vector<double>&)> run;
};

Outcome band_kernels(const std::vector<double>& x) {
    Outcome o;
    const std::size_t n = x.size();
    std::vector<double> reference(n);
    std::vector<double> high(n);
    std::vector<double> low(n);
    // Gives the samples a band that moves with a slow sine, 0.3 to either side, for the kernels
    // that take their edges row by row.
    for (std::size_t i = 0; i < n; ++i) {
        reference[i] = std::sin(0.01 * static_cast<double>(i));
        high[i] = reference[i] + 0.3;
        low[i] = reference[i] - 0.3;
    }
    o.add(detail::has_nan(x.data(), n));
    o.add(detail::count_within(x.data(), n, -0.5, 0.5));
    o.add(detail::count_within(x.data(), low.data(), high.data(), n));
    // The second pass asks for streamed writes, but stream_edges has the last word for the given
    // length and buffers. Both passes are recorded, so a set has to agree with the portable one
    // either way.
    for (bool stream : {false, true}) {
        // New vectors start at zero, so rows that no kernel writes are the same in every set.
        std::vector<double> upper(n);
        std::vector<double> lower(n);
        // One tally passes through all the kernels of a pass and is recorded after the last one,
        // so these calls must keep their order.
        detail::RowTally tally;
        const bool streamed = stream && detail::stream_edges(n, upper.data(), lower.data());
        detail::band_rows(x.data(), reference.data(), n, 0.25, upper.data(), lower.data(), tally,
                          streamed);
        detail::constant_band_rows(x.data(), n, 0.5, -0.5, upper.data(), lower.data(), tally,
                                   streamed);
        // Closes the streamed writes before the edge columns are read back.
        if (streamed) detail::stream_done();
        o.add(upper);
        o.add(lower);
        // Works on the edge columns as the calls above left them, so moving it would change what
        // is recorded.
        detail::widen_rows(x.data(), n, 0.125, upper.data(), lower.data(), tally);
        o.add(upper);
        o.add(lower);
        // A first row off 16 bytes (written plainly when streaming).
        if (n > 1) {
            // Starting at row 1 leaves row 0 as widen_rows left it. The length is tested by hand
            // here because stream_edges was asked about the whole columns: the longest column has
            // 262,146 rows left, just over the limit of 262,144, while 3,001 samples stay far
            // below it.
            detail::widen_rows_to(x.data() + 1, n - 1, 0.125, high.data(), low.data(),
                                  upper.data() + 1, lower.data() + 1, tally,
                                  stream && n - 1 >= (std::size_t{1} << 18));
            if (stream) detail::stream_done();
        }
        o.add(upper);
        o.add(lower);
        // The length is unsigned, so for a column of 5 samples n - 8 would wrap to a huge value.
        if (n > 8) {
            detail::ramp_band_rows(x.data(), 4, n - 8, 3, -4, 1e-3, -0.7, 0.1, upper.data(),
                                   lower.data(), tally, streamed);
            if (streamed) detail::stream_done();
        }
        o.add(upper);
        o.add(lower);
        o.add(tally.inside);
        o.add(tally.saw_nan);
    }
    std::vector<double> ramp(n);
    detail::ramp_rows(17, n, -2.5e-4, 1.25, ramp.data());
    o.add(ramp);
    return o;
}

// Uses only the length of the column; the times are made here from the row number.
Outcome exponents_kernel(const std::vector<double>& x) {
    Outcome o;
    std::vector<std::int64_t> times(x.size());
    // An ordinary row lies 10,000 after the one before: row 0 is at -3,000,000 and row 300 at 0,
    // so only columns longer than 300 samples reach times after zero. Row 3 is the first beyond
    // the range and row 5 the first NaT, so even short columns mix the cases within one vector.
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Mostly nanoseconds within 2^51, some beyond it and NaT.
        times[i] = i % 97 == 5   ? std::numeric_limits<std::int64_t>::min()
                   : i % 89 == 3 ? (std::int64_t{1} << 52) + static_cast<std::int64_t>(i)
                                 : static_cast<std::int64_t>(i) * 10'000 - 3'000'000;
    }
    std::vector<double> out(x.size());
    first_order_exponents(times, 0.25, 0.3, out);
    o.add(out);
    return o;
}

Outcome region_kernels(const std::vector<double>& x) {
    Outcome o;
    // The same words serve every call below, so each result is copied into the outcome before the
    // next call writes over it.
    std::vector<std::uint64_t> words(words_for(x.size()));
    const Band band{-0.5, 0.5};
    // Pairs each of the four regions with no earlier region and with each of the four, which makes
    // twenty rules for a column.
    for (Region region : {Region::At, Region::Above, Region::Below, Region::Outside}) {
        for (std::optional<Region> from :
             {std::optional<Region>{}, std::optional<Region>{Region::At},
              std::optional<Region>{Region::Above}, std::optional<Region>{Region::Below},
              std::optional<Region>{Region::Outside}}) {
            const BandRule rule = band_rule(region, from);
            o.add(region_bits(x, band, rule, region, from, words));
            for (std::uint64_t w : words) o.bits.push_back(w);
            const std::optional<std::size_t> first = first_in_region(x, band, rule, region, from);
            // A column without a match is recorded as kNoPosition, so finding nothing has to agree
            // as well.
            o.add(first.value_or(kNoPosition));
        }
    }
    o.add(edge_bits(x, 0.5, EdgeDirections{true, true}, words));
    for (std::uint64_t w : words) o.bits.push_back(w);
    // Gather the marked samples' positions, so long runs take the streamed copy.
    region_bits(x, Band{-kInf, kInf}, BandRule{}, Region::At, std::nullopt, words);
    // Each source value is three times its position, so a sample copied from the wrong place shows
    // in the result.
    std::vector<std::int64_t> source(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) source[i] = static_cast<std::int64_t>(i) * 3;
    // The target has one slot more than the column and is filled from its second slot, which moves
    // the start of the writes by one element. Source values are never negative, so a -1 marks a
    // slot nobody wrote; the first slot must keep it.
    std::vector<std::int64_t> target(x.size() + 1, -1);
    o.add(gather_marked(words, source, std::span<std::int64_t>(target).subspan(1)));
    for (std::int64_t v : target) o.bits.push_back(static_cast<std::uint64_t>(v));
    return o;
}

Outcome step_response_kernels(const std::vector<double>& x) {
    Outcome o;
    const Extremes e = extremes(x);
    o.add(e.max);
    o.add(e.min);
    o.add(e.max_pos);
    o.add(e.min_pos);
    o.add(first_beyond(x, 0.3, false));
    o.add(first_beyond(x, -0.3, true));
    o.add(last_band_entry(x, -0.5, 0.5));
    o.add(mean_of_numbers(x));
    const EvaluatedPart part(x, -0.5, 0.5);
    // The window runs from a third of the column to its end, so its start is often not at a
    // multiple of the vector width.
    const SteadyState window = part.steady_state(x.size() / 3, x.size());
    o.add(window.mean);
    // A ripple that could not be given is recorded as kNoPosition, so the sets must also agree on
    // whether there is one.
    o.add(window.ripple.ok() ? window.ripple.value().high : kNoPosition);
    o.add(window.ripple.ok() ? window.ripple.value().low : kNoPosition);
    std::vector<std::int64_t> ticks(x.size());
    // Ticks run 0, 0, 1, 1, 2, 2: neighbours may be equal but never fall.
    for (std::size_t i = 0; i < x.size(); ++i) ticks[i] = static_cast<std::int64_t>(i / 2);
    o.add(ticks_ascending(ticks));
    o.add(static_cast<std::size_t>(tick_steps(ticks)));
    // Puts one fall close to the end, where a vector loop may already have passed to its
    // remainder. With 63 samples, tick 60 drops from 30 to 25, below the 29 before it. Columns of
    // up to 10 samples stay as they are.
    if (x.size() > 10) ticks[x.size() - 3] -= 5;
    o.add(ticks_ascending(ticks));
    o.add(static_cast<std::size_t>(tick_steps(ticks)));
    return o;
}

const KernelCase kExactCases[] = {
    {"band_count", band_kernels},
    {"first_order_exponents", exponents_kernel},
    {"regions", region_kernels},
    {"step_response", step_response_kernels},
};

class KernelSets : public ::testing::TestWithParam<KernelCase> {
protected:
    // The chosen set outlives the test that chose it, and a failed assertion leaves the body
    // early; TearDown still runs then and puts the default back.
    void TearDown() override { use_default_kernel_set(); }
};

TEST_P(KernelSets, EverySetGivesThePortableResult) {
    const auto columns = sample_columns();
    std::vector<Outcome> portable;
    use_kernel_set(KernelSet::Portable);
    for (const auto& x : columns) portable.push_back(GetParam().run(x));
    // The portable set is among these, so it runs a second time and must repeat its own result.
    for (KernelSet set : available_kernel_sets()) {
        use_kernel_set(set);
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const Outcome got = GetParam().run(columns[c]);
            ASSERT_EQ(got.bits, portable[c].bits) << kernel_set_name(set) << ", column " << c
                                                  << " of " << columns[c].size() << " samples";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelSets, ::testing::ValuesIn(kExactCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Distance in units in the last place between two doubles of one sign.
std::uint64_t ulps_between(double a, double b) {
    const auto ia = std::bit_cast<std::int64_t>(a);
    const auto ib = std::bit_cast<std::int64_t>(b);
    // For finite doubles of one sign, neighbours have neighbouring bit patterns, so the difference
    // counts the steps between them: 1.0 and the next double are 1 apart. Subtracting the smaller
    // keeps the result from going negative before the cast.
    return ia > ib ? static_cast<std::uint64_t>(ia - ib) : static_cast<std::uint64_t>(ib - ia);
}

TEST(KernelSetsExp, EverySetWithinOneUlpOfThePortableResult) {
    std::mt19937 rng(3);
    // The range goes past both ends of what a double can hold: e^x becomes infinite a little above
    // 709.78 and zero a little below -745.13.
    std::uniform_real_distribution<double> value(-750, 720);
    std::vector<double> in(10'007);
    for (double& v : in) v = value(rng);
    // Fixed values on either side of those limits: 709.0 is still finite and 709.8 is not, while
    // -745.2 gives zero. They bring the input to 10,017 values, an odd number, so a vector loop
    // always has a remainder.
    for (double v : {0.0, -0.0, 1e-300, -708.0, 709.0, 709.8, -745.2, kInf, -kInf, kNaN})
        in.push_back(v);
    std::vector<double> portable(in.size());
    use_kernel_set(KernelSet::Portable);
    exp_values(in, portable);
    for (KernelSet set : available_kernel_sets()) {
        use_kernel_set(set);
        std::vector<double> got(in.size());
        exp_values(in, got);
        for (std::size_t i = 0; i < in.size(); ++i) {
            // A NaN may carry different bits from one set to another, so only its being NaN is
            // compared. All other results are zero or above, which keeps ulps_between to a single
            // sign.
            if (std::isnan(portable[i])) {
                ASSERT_TRUE(std::isnan(got[i])) << kernel_set_name(set) << " e^" << in[i];
            } else {
                ASSERT_LE(ulps_between(got[i], portable[i]), 1u)
                    << kernel_set_name(set) << " e^" << in[i] << ": " << got[i] << " vs "
                    << portable[i];
            }
        }
    }
    use_default_kernel_set();
}

TEST(KernelSetChoice, PortableAlwaysThereAndUnavailableSetsRefused) {
    const std::vector<KernelSet> sets = available_kernel_sets();
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets.front(), KernelSet::Portable);
    use_kernel_set(KernelSet::Portable);
    EXPECT_EQ(active_kernel_set(), KernelSet::Portable);
    // The refusal can be tested only on a processor without this set; elsewhere the call is valid
    // and the check is skipped.
    if (std::find(sets.begin(), sets.end(), KernelSet::Avx2) == sets.end()) {
        EXPECT_THROW(use_kernel_set(KernelSet::Avx2), std::invalid_argument);
    }
    use_default_kernel_set();
}

// The default is the widest set, unless the environment names another.
TEST(KernelSetChoice, EnvironmentForcesThePortableSet) {
    const char* before = std::getenv("KORVANE_KERNELS");
    // Copied now, because the setenv calls below may invalidate the pointer that getenv gave.
    const std::string saved = before ? before : "";
    const KernelSet widest = available_kernel_sets().back();
    for (const auto& [value, expected] :
         {std::pair{"portable", KernelSet::Portable}, std::pair{"", widest},
          std::pair{"no such set", widest}}) {
        // The choice is made again at each use_default_kernel_set, so the variable has to be set
        // before that call.
        setenv("KORVANE_KERNELS", value, 1);
        use_default_kernel_set();
        EXPECT_EQ(active_kernel_set(), expected) << '"' << value << '"';
    }
    // A variable that was not set is removed, not left empty. The default is chosen once more
    // afterwards, so later tests run with the set the restored environment asks for.
    if (before) {
        setenv("KORVANE_KERNELS", saved.c_str(), 1);
    } else {
        unsetenv("KORVANE_KERNELS");
    }
    use_default_kernel_set();
}

}  // namespace
