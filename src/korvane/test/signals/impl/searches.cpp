// Region and edge searches of korvane.test.signals.impl: find, find_all
// and find_edges (find_all_slow, the walk over items(), is in
// region_walk.cpp).
//
// Numeric work runs in the C++ core (core/regions.hpp) over the signal's own
// buffers; this file turns Python arguments into spans and the core's marks
// into pandas results. Samples that are not plain numbers take a generic
// path that compares Python objects as pandas does.
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/regions.hpp"
#include "searches.hpp"

namespace korvane::analysis {

namespace core = korvane::core;

namespace {

// ---------------------------------------------------------------------------
// Regions and bands

constexpr std::pair<const char*, core::Region> kRegions[] = {{"at", core::Region::At},
                                                             {"above", core::Region::Above},
                                                             {"below", core::Region::Below},
                                                             {"outside", core::Region::Outside}};

// ['at', 'above', 'below', 'outside'], as the failure text shows it.
py::handle allowed_regions() {
    // A py::handle owns no reference, so keep_forever has to hold the list; otherwise it would be
    // freed when the lambda returns. The static builds it once, on the first call.
    static py::handle list = [] {
        py::list regions;
        for (const auto& [text, region] : kRegions) regions.append(py::str(text));
        return pyglue::keep_forever(regions);
    }();
    return list;
}

// Membership goes by Python equality, scanning the list, so the text need not be hashable.
// PySequence_Contains answers 1, 0 or -1; -1 means that a comparison raised, and that Python error
// is passed on.
bool is_allowed_region(py::handle text) {
    const int found = PySequence_Contains(allowed_regions().ptr(), text.ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

core::Region region_of(py::handle text) {
    // Uses the same equality as is_allowed_region, so a text that passed that check finds its
    // entry here and the raise below is not reached.
    for (const auto& [name, region] : kRegions) {
        if (pyglue::compare(text, py::str(name), Py_EQ)) return region;
    }
    pyglue::raise(PyExc_ValueError, "Unknown region.");  // excluded by the region check
}

}  // namespace

RegionArgs checked_regions(py::handle region, py::handle from_region) {
    // Both arguments are checked before either is converted, because the failure text shows the
    // two together. A from_region of None means that the predecessor does not matter; it skips the
    // check and stays nullopt.
    if (!is_allowed_region(region) || (!from_region.is_none() && !is_allowed_region(from_region))) {
        py::str text =
            py::str(texts::kAllowedRegions).format(allowed_regions(), region, from_region);
        pyglue::raise(PyExc_ValueError, text);
    }
    RegionArgs args{region_of(region), std::nullopt};
    if (!from_region.is_none()) args.from_region = region_of(from_region);
    return args;
}

namespace {

// A transition between "above" and "below" needs one level: low == high.
void check_transition_band(py::handle band, const RegionArgs& regions) {
    // Other pairs of regions, and searches without from_region, accept a band of two different
    // edges.
    if (!core::is_transition_search(regions.region, regions.from_region)) return;
    py::object low = item(band, 0);
    py::object high = item(band, 1);
    // The edges are compared as Python objects with !=. A band of (2, 2) passes, while (1, 2)
    // raises: a sample of 1.5 would be neither above nor below, so the signal could pass from one
    // region to the other without a direct step.
    if (pyglue::truthy(rich_compare(low, high, Py_NE))) {
        pyglue::raise(PyExc_ValueError, texts::kTransitionLevel);
    }
}

// ---------------------------------------------------------------------------
// Reading samples

// Generic path: pandas compares object samples one at a time, and a missing
// sample (NaN, None, NaT, NA) or a missing bound compares false.
// The objects with each Decimal NaN, signalling or not, as a float NaN:
// a missing sample, as NaN is (pandas' test for missing values and the
// comparisons refuse a signalling one). The objects as they are when none
// is one.
pyglue::ObjectSamples without_decimal_nans(pyglue::ObjectSamples samples) {
    // Looked up once and kept for the life of the process, since the raw type pointer holds no
    // reference of its own.
    static auto* const decimal_type = reinterpret_cast<PyTypeObject*>(
        pyglue::keep_forever(py::module_::import("decimal").attr("Decimal")).ptr());
    std::optional<py::array> copy;
    for (std::size_t k = 0; k < samples.values.size(); ++k) {
        PyObject* obj = samples.values[k];
        // The type test comes first, so is_nan is called on Decimal instances (subclasses
        // included) and on nothing else. is_nan is true for quiet and signalling NaNs and does not
        // raise, unlike an ordering comparison.
        if (!PyObject_TypeCheck(obj, decimal_type) ||
            !pyglue::truthy(pyglue::call_method(py::handle(obj), PYGLUE_NAME("is_nan")))) {
            continue;
        }
        // Copied when the first Decimal NaN turns up, so the signal's own array is not written to
        // and a signal without one costs no copy. The loop goes on reading the original objects,
        // which `samples` keeps alive.
        if (!copy) copy = pyglue::checked_array(samples.owner.attr("copy")());
        // Writing through numpy's __setitem__ keeps the reference counts right: the array releases
        // the Decimal and takes a reference to the float.
        copy->attr("__setitem__")(py::int_(k), py::float_(std::numeric_limits<double>::quiet_NaN()));
    }
    if (!copy) return samples;
    // The returned span points into the copy's buffer, so the copy must travel with it as the
    // owner.
    const auto* data = static_cast<PyObject* const*>(copy->data());
    return pyglue::ObjectSamples{*copy, {data, samples.values.size()}};
}

// Pairs the signal's objects with a byte mask of the missing ones, so that a comparison involving
// a missing value is answered without asking Python. Positions are not range-checked: k must be
// below size().
class ObjectComparisons {
public:
    ObjectComparisons(py::handle series, std::size_t length)
        : samples_(without_decimal_nans(pyglue::object_samples(series, length))) {
        // The mask is computed from samples_.owner, the array after the Decimal NaNs were
        // replaced, so mask and objects describe the same samples. This relies on samples_ being
        // initialised before the constructor body runs.
        py::object isna = g_module.global(PYGLUE_NAME("pd")).attr(PYGLUE_NAME("isna"));
        py::object missing = isna(samples_.owner);
        if (!py::isinstance<py::array>(missing)) {
            pyglue::raise(PyExc_TypeError, "Missing samples of the signal cannot be found.");
        }
        missing_array_ = py::reinterpret_borrow<py::array>(missing);
        // compare() reads the mask as raw bytes by position. It must therefore be one-dimensional,
        // boolean, contiguous and exactly as long as the signal, or missing_[k] would read the
        // wrong byte or run past the buffer.
        if (missing_array_.ndim() != 1 || missing_array_.dtype().kind() != 'b' ||
            static_cast<std::size_t>(missing_array_.shape(0)) != length ||
            !pyglue::is_contiguous_native(missing_array_)) {
            pyglue::raise(PyExc_TypeError, "Missing samples of the signal cannot be found.");
        }
        // Borrowed from missing_array_, which is a member so that the buffer lives as long as this
        // pointer.
        missing_ = static_cast<const std::uint8_t*>(missing_array_.data());
    }

    std::size_t size() const { return samples_.values.size(); }

    // sample <op> bound, false for a missing sample or bound.
    class Bound {
    public:
        // The test for a missing bound runs once here instead of once per sample. If isna answers
        // with an array, the bound was list-like and counts as present; taking the truth value of
        // such an array could raise.
        explicit Bound(py::handle value) : value_(py::reinterpret_borrow<py::object>(value)) {
            py::object isna = g_module.global(PYGLUE_NAME("pd")).attr(PYGLUE_NAME("isna"));
            py::object result = isna(value_);
            missing_ = !py::isinstance<py::array>(result) && pyglue::truthy(result);
        }
        bool missing() const { return missing_; }
        py::handle value() const { return value_; }

    private:
        py::object value_;
        bool missing_;
    };

    bool compare(std::size_t k, const Bound& bound, int op) const {
        // Has to come before the Python comparison: ordering None against a number raises
        // TypeError, and a comparison with pandas' NA has no truth value. As a result, opposite
        // operators such as >= and < can both be false for the same sample.
        if (missing_[k] || bound.missing()) return false;
        return pyglue::compare(compared_as_number(samples_.values[k]), bound.value(), op);
    }

private:
    pyglue::ObjectSamples samples_;
    py::array missing_array_;
    const std::uint8_t* missing_ = nullptr;
};

// Long double samples (wider than double), compared in their own width by
// the core; nothing for any other dtype.
using WideSamples = py::array_t<long double, py::array::c_style | py::array::forcecast>;

std::optional<WideSamples> wide_samples(py::handle series, std::size_t length) {
    std::optional<py::array> values = pyglue::numpy_values(series);
    if (!values) return std::nullopt;
    // Three conditions pick out long doubles: a real floating kind, more than 8 bytes, and the
    // size of this platform's long double. Where long double is itself 8 bytes wide, nothing
    // qualifies and the result is empty.
    const py::dtype dtype = values->dtype();
    if (dtype.kind() != 'f' || dtype.itemsize() <= 8 ||
        dtype.itemsize() != static_cast<py::ssize_t>(sizeof(long double))) {
        return std::nullopt;
    }
    WideSamples wide(*values);  // a copy only when not contiguous or not native
    // The marks are sized from the index length, so samples of another length must be refused
    // before the core walks both together.
    if (wide.ndim() != 1 || static_cast<std::size_t>(wide.shape(0)) != length) {
        pyglue::raise(PyExc_ValueError, texts::kLengthMismatch);
    }
    return wide;
}

// The span borrows the array's buffer; `wide` has to outlive it.
std::span<const long double> wide_span(const WideSamples& wide) {
    return {wide.data(), static_cast<std::size_t>(wide.shape(0))};
}

// ---------------------------------------------------------------------------
// Marks to pandas results

struct Marks {
    // One bit per sample, the lowest bit of word 0 being the first sample. The words start at zero
    // and are filled by the core.
    std::vector<std::uint64_t> words;
    // The number of set bits, as returned by the core call that filled `words`. The two must
    // agree, because labels_of allocates exactly this many ticks before gathering the marked ones.
    std::size_t count = 0;

    explicit Marks(std::size_t samples) : words(core::words_for(samples), 0) {}
};

// The index labels of the marked samples, in signal order, as the signal's
// own index type: what index[boolean mask] gives.
py::object labels_of(py::handle index, const Marks& marks, std::size_t length) {
    // A time index is read as raw integer ticks and gathered by the core. Other index types take
    // the boolean mask at the end, where pandas does the selection.
    if (std::optional<pyglue::TimeTicks> ticks = pyglue::time_ticks(index)) {
        if (ticks->ticks.size() != length) {
            pyglue::raise(PyExc_ValueError, texts::kLengthMismatch);
        }
        // pandas turns a mask of one unbroken run (or none) into a slice,
        // which keeps the index's frequency; so does this.
        if (std::optional<core::SampleRun> run = core::single_run(marks.words)) {
            return label_slice(index, py::int_(run->begin), py::int_(run->end));
        }
        // Creating the array needs the interpreter lock, so it happens before the lock is
        // released.
        pyglue::TickArray out = pyglue::new_tick_array(ticks->dtype, marks.count);
        {
            // The inner block touches raw buffers alone, kept alive by `ticks` and `out`. It must
            // close before the index is built, which is Python work again.
            py::gil_scoped_release release;
            core::gather_marked(marks.words, ticks->ticks, out.ticks);
        }
        // The index class of the dtype, without pd.Index's inference.
        return pyglue::time_index_over(g_module.global(PYGLUE_NAME("pd")), out.array,
                                       index.attr(PYGLUE_NAME("name")));
    }
    // The packed bits are widened to one byte per sample, the layout numpy needs for a boolean
    // mask.
    pyglue::BoolArray mask = pyglue::new_bool_array(length);
    core::spread_marks(marks.words, mask.bytes);
    return py::reinterpret_borrow<py::object>(index)[mask.array];
}

std::optional<std::size_t> first_mark(const Marks& marks) {
    for (std::size_t w = 0; w < marks.words.size(); ++w) {
        // Empty words must be skipped: countr_zero of 0 is the full word width, which would point
        // at the first sample of the next word. With words {0, 0b1000} the answer comes from w = 1
        // and three trailing zeros: kSamplesPerWord + 3.
        if (marks.words[w] != 0) {
            return w * core::kSamplesPerWord +
                   static_cast<std::size_t>(std::countr_zero(marks.words[w]));
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// find_all and find

// A region search with the call-frame steps done: the captured and windowed
// signal, its validated band and checked regions.
struct RegionSearch {
    py::object signal;
    py::object band;
    RegionArgs regions;
};

// `times_since_start`: the caller answers with a time since the capture began
// (find's Durspan), which only labels of time spans are.
RegionSearch prepare_region_search(py::handle signal, py::handle region, py::handle value,
                                   py::handle from_region, py::handle during,
                                   bool times_since_start = false) {
    // The order of the steps decides which error a call with several bad arguments gets: the
    // capture first, then the band, the window, and last the region texts. A bad band is thus
    // reported before an unknown region.
    py::object series = captured(signal);
    check_capture(series, CaptureUse::Search);
    if (times_since_start) require_time_spans(series);
    // The band's edges as numbers (a band of exact numbers is the band of
    // their floats).
    py::object band = band_within_float_range(value_band(value, "value"));
    // A window is cut from a Series' time index.
    if (!during.is_none()) require_series(series, times_since_start ? "find" : "find_all");
    series = cut_to_window(std::move(series), py::reinterpret_borrow<py::object>(during)).signal;
    RegionArgs regions = checked_regions(region, from_region);
    check_transition_band(band, regions);
    // A signal that is no Series passes through unchanged here and is refused by the RegionSamples
    // constructor, after the errors about band and regions have had their turn.
    if (is_series(series)) series = analysed_signal(series, SampleReading::Searched);
    return {std::move(series), std::move(band), regions};
}

// Region labels of object samples (generic path), with the comparisons of
// the search's rule.
std::vector<std::uint8_t> object_region_labels(const ObjectComparisons& samples, py::handle low,
                                               py::handle high, core::BandRule rule) {
    // Wrapping the bounds once keeps the missing-value test out of the loop. A missing bound sets
    // no bit for its side.
    const ObjectComparisons::Bound lower(low);
    const ObjectComparisons::Bound upper(high);
    // "Above" is measured from the high edge and "below" from the low edge, and the rule says
    // whether the edge itself counts. For the band (1, 3) with both sides exclusive, 4 gets
    // kAboveBit, 0 gets kBelowBit, and 3 gets neither. With both sides inclusive and a single
    // level, a sample on the level gets both bits.
    const int above_op = rule.above_inclusive ? Py_GE : Py_GT;
    const int below_op = rule.below_inclusive ? Py_LE : Py_LT;
    std::vector<std::uint8_t> labels(samples.size(), 0);
    for (std::size_t k = 0; k < samples.size(); ++k) {
        const bool above = samples.compare(k, upper, above_op);
        const bool below = samples.compare(k, lower, below_op);
        labels[k] = static_cast<std::uint8_t>((above ? core::kAboveBit : 0) |
                                              (below ? core::kBelowBit : 0));
    }
    return labels;
}

// What a region search reads: the signal's index, its length, the band's
// bounds, and the samples as doubles when both they and the bounds are plain
// numbers (otherwise the samples are compared as objects).
struct RegionSamples {
    py::object index;
    std::size_t length;
    py::object low;
    py::object high;
    core::BandRule rule;
    // Set when both bounds have a double. Without it, `samples` and `wide` stay empty too, and the
    // search falls back to comparing objects.
    std::optional<core::Band> band;
    // At most one of `samples` and `wide` is filled. Code that reads either may dereference
    // `band`, which is set before them.
    std::optional<pyglue::Float64Samples> samples;
    std::optional<WideSamples> wide;  // long doubles, when `samples` are not doubles
    // `samples` are the nearest doubles of numbers held as objects, some of
    // which float64 rounds.
    bool rounded = false;

    explicit RegionSamples(const RegionSearch& search) {
        // The check must precede the reads of the index below, so that a non-Series gets the
        // documented TypeError instead of a failed attribute lookup.
        require_series(search.signal, "find_all");
        index = search.signal.attr(PYGLUE_NAME("index"));
        length = length_of(index);
        low = item(search.band, 0);
        high = item(search.band, 1);
        rule = core::band_rule(search.regions.region, search.regions.from_region);
        const std::optional<double> low_d = exact_double(low);
        const std::optional<double> high_d = exact_double(high);
        if (low_d && high_d) {
            band = core::Band{*low_d, *high_d};
            // The readings are tried from cheapest to dearest, each when the earlier ones gave
            // nothing: plain doubles, long doubles, then numbers held as objects. If none fits,
            // both optionals stay empty.
            samples = pyglue::float64_samples(search.signal, length);
            if (!samples) wide = wide_samples(search.signal, length);
            if (!samples && !wide) read_held_numbers(search.signal);
        }
    }

    void read_held_numbers(py::handle signal) {
        std::optional<HeldNumbers> held = numbers_held_as_objects(signal);
        if (!held) return;
        samples = pyglue::float64_view(held->values);
        // numbers_held_as_objects is not told the expected length, so it is compared here before
        // the core pairs samples with marks.
        if (samples && samples->values.size() != length) {
            pyglue::raise(PyExc_ValueError, texts::kLengthMismatch);
        }
        // One inexact number is enough to send the whole signal through rounded_region_marks,
        // although that repairs just the samples lying on a level.
        rounded = !held->exact;
    }
};

// Samples of numbers held as objects whose doubles equal a level: the
// double tells nothing there, so each such object is compared itself, as
// pandas compares it. Elsewhere the double's side of a level is the
// object's (rounding to the nearest double keeps order).
template <typename Relabel>
void mend_rounded_labels(py::handle signal, std::span<const double> doubles,
                         std::span<const double> levels, std::span<std::uint8_t> labels,
                         Relabel&& relabel) {
    // The object array is fetched when the first sample on a level turns up; a signal that touches
    // no level does without it.
    std::optional<pyglue::ObjectSamples> objects;
    for (std::size_t k = 0; k < doubles.size(); ++k) {
        bool on_a_level = false;
        // Example: the integer 9007199254740993 (2^53 + 1) rounds to the double 9007199254740992.
        // Against a level of 9007199254740992 the double looks equal, although the integer lies
        // above. A NaN equals no level and keeps the label the core gave it.
        for (double level : levels) on_a_level = on_a_level || doubles[k] == level;
        if (!on_a_level) continue;
        if (!objects) objects = pyglue::object_samples(signal, doubles.size());
        // The new label replaces the old one entirely, so `relabel` must return every bit that
        // applies, not just the changed ones. It runs Python comparisons, so the caller must hold
        // the interpreter lock.
        labels[k] = relabel(compared_as_number(objects->values[k]));
    }
}

// Works in three passes: the core labels the rounded doubles, the samples on a band edge are
// labelled again from their objects, and the labels become marks. Needs `samples` and `band` to be
// set.
Marks rounded_region_marks(const RegionSearch& search, const RegionSamples& read) {
    Marks marks(read.length);
    std::vector<std::uint8_t> labels(read.length, 0);
    {
        py::gil_scoped_release release;
        core::region_labels(read.samples->values, *read.band, read.rule, labels);
    }
    // These operators must follow the same rule as the core's pass above; otherwise samples on an
    // edge would be judged differently from their neighbours.
    const int above_op = read.rule.above_inclusive ? Py_GE : Py_GT;
    const int below_op = read.rule.below_inclusive ? Py_LE : Py_LT;
    const double levels[] = {read.band->low, read.band->high};
    mend_rounded_labels(search.signal, read.samples->values, levels, labels, [&](py::handle x) {
        const bool above = pyglue::compare(x, read.high, above_op);
        const bool below = pyglue::compare(x, read.low, below_op);
        return static_cast<std::uint8_t>((above ? core::kAboveBit : 0) |
                                         (below ? core::kBelowBit : 0));
    });
    // Regions are matched after the mending, because with a from_region the label of the preceding
    // sample counts too. One corrected label can change the mark of the sample after it.
    marks.count = core::region_bits_from_labels(labels, search.regions.region,
                                                search.regions.from_region, marks.words);
    return marks;
}

// Marks of the generic path: every sample compared as pandas compares
// objects; long doubles and numbers held as objects by the core.
Marks object_region_marks(const RegionSearch& search, const RegionSamples& read) {
    Marks marks(read.length);
    // Both callers handle exact doubles themselves, so samples present here are rounded ones. They
    // must not fall through to the object loop, which compares each sample in Python.
    if (read.samples && read.rounded) return rounded_region_marks(search, read);
    if (read.wide) {
        // The lock stays released until the return. That is possible because the core reads the
        // buffer held by `read` and writes a plain C++ vector.
        py::gil_scoped_release release;
        marks.count = core::region_bits(wide_span(*read.wide), *read.band, read.rule,
                                        search.regions.region, search.regions.from_region,
                                        marks.words);
        return marks;
    }
    // Reached when a bound has no double or the samples fit none of the numeric readings. The
    // interpreter lock is held throughout, since each comparison may call into Python.
    const ObjectComparisons objects(search.signal, read.length);
    const std::vector<std::uint8_t> labels =
        object_region_labels(objects, read.low, read.high, read.rule);
    marks.count = core::region_bits_from_labels(labels, search.regions.region,
                                                search.regions.from_region, marks.words);
    return marks;
}

// find_all's result.
py::object region_labels(const RegionSearch& search) {
    const RegionSamples read(search);
    // Rounded samples cannot use the direct route below, because their doubles do not decide on
    // which side of a band edge the number lies.
    if (!read.samples || read.rounded) {
        return labels_of(read.index, object_region_marks(search, read), read.length);
    }
    Marks marks(read.length);
    {
        py::gil_scoped_release release;
        marks.count =
            core::region_bits(read.samples->values, *read.band, read.rule, search.regions.region,
                              search.regions.from_region, marks.words);
    }
    return labels_of(read.index, marks, read.length);
}

// The first label of find_all's result, without building the rest; the
// plain-number path stops reading at the first match. Nothing when no
// sample matches.
py::object first_region_label(const RegionSearch& search) {
    const RegionSamples read(search);
    std::optional<std::size_t> first;
    // Here and for long doubles the core can stop at the first match. The remaining cases mark the
    // whole signal and then take the lowest set bit.
    if (read.samples && !read.rounded) {
        py::gil_scoped_release release;
        first = core::first_in_region(read.samples->values, *read.band, read.rule,
                                      search.regions.region, search.regions.from_region);
    } else if (read.wide) {
        py::gil_scoped_release release;
        first = core::first_in_region(wide_span(*read.wide), *read.band, read.rule,
                                      search.regions.region, search.regions.from_region);
    } else {
        first = first_mark(object_region_marks(search, read));
    }
    // A null object, not Python's None, stands for "no match"; find tests for exactly that.
    if (!first) return py::object();
    return item(read.index, static_cast<Py_ssize_t>(*first));
}

py::object find_all(py::object signal, py::object region, py::object value, py::object from_region,
                    py::object during) {
    // times_since_start keeps its default of false, so without a window labels of other index
    // types, such as dates, are accepted here though find refuses them.
    const RegionSearch search = prepare_region_search(signal, region, value, from_region, during);
    return region_labels(search);
}

py::object find(py::object signal, py::object region, py::object value, py::object from_region,
                py::object during, py::object alias) {
    py::object first_time;
    // The choice is made on the argument as passed, before it is captured. Both branches leave
    // first_time null when nothing matches, so the failure is raised in one place below.
    if (is_series(signal)) {
        // The first label of find_all's result, without building the rest.
        const RegionSearch search =
            prepare_region_search(signal, region, value, from_region, during, true);
        first_time = first_region_label(search);
    } else {
        // The walk takes any object whose items() yields (time, value) pairs.
        if (!pyglue::getattr_or_null(signal, PYGLUE_NAME("items"))) require_series(signal, "find");
        // The final true asks the walk to end at the first match, so a live source is not read
        // further than needed.
        py::object edge_time =
            find_all_slow(signal, region, value, from_region, during, py::bool_(true));
        // An empty result has no element 0, so emptiness is tested before the item is taken.
        if (!pyglue::truthy(edge_time.attr(PYGLUE_NAME("empty")))) first_time = item(edge_time, 0);
    }
    // Tests the pointer, not Python truth: a first match at time zero, whose label may be false in
    // Python, still counts as found.
    if (!first_time) {
        // A live source may have no name; it still never reached the region.
        py::object name = pyglue::getattr_or_null(signal, PYGLUE_NAME("name"));
        if (!name) name = py::none();
        // The message shows region and value as the caller passed them, not the checked band.
        py::str text = py::str(texts::kNotReached).format(name, region, value);
        pyglue::raise(PyExc_AssertionError, text);
    }
    return g_module.global(PYGLUE_NAME("td"))(first_time, py::arg("alias") = alias);
}
// ---------------------------------------------------------------------------
// find_edges

py::object find_edges(py::object signal, py::object value, py::object rising, py::object falling,
                      py::object during) {
    signal = captured(signal);
    check_capture(signal, CaptureUse::Search);
    // Only a window needs this check so early, since it is cut from the index. Without one, the
    // same check runs after the directions have been tested.
    if (!during.is_none()) require_series(signal, "find_edges");
    signal = cut_to_window(std::move(signal), during).signal;
    core::EdgeDirections directions;
    // The flags go by Python truth, so 1 or a numpy bool works as well as True. They are read
    // after the window is cut, so a bad window is reported before a missing direction.
    directions.rising = pyglue::truthy(rising);
    directions.falling = pyglue::truthy(falling);
    if (!directions.rising && !directions.falling) {
        pyglue::raise(PyExc_Exception, texts::kEdgeDirection);
    }

    require_series(signal, "find_edges");
    // The level as a number; a NaN level crosses nothing.
    value = checked_number(value, "value", NumberRule{true, true});
    signal = analysed_signal(signal, SampleReading::Searched);
    // Read after the window was cut and the signal prepared, so that position k in the marks and
    // label k in the index belong to the same sample.
    py::object index = signal.attr(PYGLUE_NAME("index"));
    const std::size_t length = length_of(index);
    Marks marks(length);
    std::optional<pyglue::Float64Samples> samples;
    std::optional<WideSamples> wide;
    bool rounded = false;
    const std::optional<double> level = exact_double(value);
    // The same ladder of readings as in RegionSamples: doubles, long doubles, then numbers held as
    // objects. If the level has no double, every step is skipped and the object loop at the end
    // does the work.
    if (level) samples = pyglue::float64_samples(signal, length);
    if (level && !samples) wide = wide_samples(signal, length);
    if (level && !samples && !wide) {
        if (std::optional<HeldNumbers> held = numbers_held_as_objects(signal)) {
            samples = pyglue::float64_view(held->values);
            if (samples && samples->values.size() != length) {
                pyglue::raise(PyExc_ValueError, texts::kLengthMismatch);
            }
            rounded = !held->exact;
        }
    }
    if (samples && rounded) {
        // An edge depends on two neighbouring samples, so the labels are completed and mended
        // first and paired up afterwards. For a rising search at level 5, the samples 3, 5, 7 are
        // below, at-or-above, at-or-above: the 5 is an edge, the 7 is not, as its predecessor was
        // not below.
        std::vector<std::uint8_t> labels(length, 0);
        {
            py::gil_scoped_release release;
            core::edge_labels(samples->values, *level, directions, labels);
        }
        const double levels[] = {*level};
        mend_rounded_labels(signal, samples->values, levels, labels, [&](py::handle x) {
            std::uint8_t label = 0;
            // Bits are set just for the directions asked for. A sample exactly on the level gets
            // the at-or-above and at-or-below bits but neither strict one, so it can complete an
            // edge but not start one: 3, 5, 3 at level 5 rises at the 5 and has no falling edge.
            if (directions.rising) {
                if (pyglue::compare(x, value, Py_GE)) label |= core::kAtOrAboveBit;
                if (pyglue::compare(x, value, Py_LT)) label |= core::kBelowLevelBit;
            }
            if (directions.falling) {
                if (pyglue::compare(x, value, Py_LE)) label |= core::kAtOrBelowBit;
                if (pyglue::compare(x, value, Py_GT)) label |= core::kAboveLevelBit;
            }
            return label;
        });
        marks.count = core::edge_bits_from_labels(labels, directions, marks.words);
    } else if (samples) {
        // Exact doubles and long doubles need no labels in between: the core compares and marks in
        // one call, with the interpreter lock released.
        py::gil_scoped_release release;
        marks.count = core::edge_bits(samples->values, *level, directions, marks.words);
    } else if (wide) {
        py::gil_scoped_release release;
        marks.count = core::edge_bits(wide_span(*wide), *level, directions, marks.words);
    } else {
        const ObjectComparisons objects(signal, length);
        // Built once before the loop. If the level is missing, compare() answers false throughout,
        // all labels stay 0 and there is no edge.
        const ObjectComparisons::Bound bound(value);
        std::vector<std::uint8_t> labels(length, 0);
        for (std::size_t k = 0; k < length; ++k) {
            std::uint8_t label = 0;
            if (directions.rising) {
                // A missing sample gets no bit at all. By the documented rule, 3, None, 7 at level
                // 5 then has no rising edge: the None is not at or above the level, and the 7 has
                // no predecessor below it.
                if (objects.compare(k, bound, Py_GE)) label |= core::kAtOrAboveBit;
                if (objects.compare(k, bound, Py_LT)) label |= core::kBelowLevelBit;
            }
            if (directions.falling) {
                if (objects.compare(k, bound, Py_LE)) label |= core::kAtOrBelowBit;
                if (objects.compare(k, bound, Py_GT)) label |= core::kAboveLevelBit;
            }
            labels[k] = label;
        }
        marks.count = core::edge_bits_from_labels(labels, directions, marks.words);
    }
    return labels_of(index, marks, length);
}

}  // namespace

namespace docs {

constexpr const char* kFind = R"(The first time at which a signal lies in a region of a value band.

Parameters
----------
signal : pandas.Series or object
    The captured signal over a time index. Any other object whose
    ``items()`` yields (time, value) pairs is walked sample by sample
    (find_all_slow), up to the first match.
region : str
    "at" (low <= sample <= high), "above" (sample > high), "below"
    (sample < low) or "outside" (above or below).
value : float or tuple
    The band in signal units: one value, or (low, high). Numbers of any
    real kind (numpy's, Fraction, Decimal) are taken as the nearest float;
    the range validator's refusal of the band begins with "value: ".
from_region : str, optional
    One of the regions: only samples whose predecessor lay in it count
    (entries into `region`). From "below" to "above" and back the band must
    be a single value.
during : tuple or list of two times, optional
    The searched window (start, end), both ends included: seconds or any
    value a Durspan takes.
alias : str, optional
    Alias of the returned Durspan.

Returns
-------
Durspan
    The time label of the first matching sample.

Raises
------
AssertionError
    "Signal '<name>' doesn't reach specified region (<region> <value>) as
    required." when no sample matches.
ValueError
    An unknown region, a transition between "above" and "below" over a band
    of two values, a band or window the range validator refuses, a time
    index that holds NaT, an index not in ascending order, or samples and
    index of different lengths.
TypeError
    Complex samples, or a signal over dates (a DatetimeIndex) or over
    anything but time spans: find answers with a time since the capture
    began; "find needs the signal as a pandas Series, not <type>." for a
    signal that is neither a Series nor has ``items()``, or any signal but
    a Series with a window; "during should be a time span or a number of
    seconds, got <value>." for a window end that is no time (ValueError
    for a text).
Exception
    `during` neither None, a list nor a tuple.
)";

constexpr const char* kFindAll = R"(The times at which a signal lies in a region of a value band.

Parameters
----------
signal : pandas.Series
    The captured signal over a time index; without a window the labels of
    any index are returned.
region : str
    "at" (low <= sample <= high), "above" (sample > high), "below"
    (sample < low) or "outside" (above or below).
value : float or tuple
    The band in signal units: one value, or (low, high). Numbers of any
    real kind (numpy's, Fraction, Decimal) are taken as the nearest float;
    the range validator's refusal of the band begins with "value: ".
from_region : str, optional
    One of the regions: only samples whose predecessor lay in it count
    (entries into `region`). From "below" to "above" and back the band must
    be a single value.
during : tuple or list of two times, optional
    The searched window (start, end), both ends included: seconds or any
    value a Durspan takes; it needs an index of time spans.

Returns
-------
pandas.Index
    The time labels of the matching samples in signal order (the type of
    the signal's index); empty when none matches.

Raises
------
ValueError
    An unknown region, a transition between "above" and "below" over a band
    of two values, a band or window the range validator refuses, a time
    index that holds NaT, an index not in ascending order, or samples and
    index of different lengths.
TypeError
    The captured signal is not a pandas Series, or its samples are complex;
    a window over an index of anything but time spans; "during should be a
    time span or a number of seconds, got <value>." for a window end that
    is no time (ValueError for a text).
Exception
    `during` neither None, a list nor a tuple.
)";

// That a NaN level crosses nothing follows from the comparisons: each one with NaN is false, so no
// sample is on either side of it.
constexpr const char* kFindEdges = R"(The times at which a signal crosses a level.

A rising edge is a sample at or above the level whose predecessor lay
below it; a falling edge a sample at or below the level whose predecessor
lay above it.

Parameters
----------
signal : pandas.Series
    The captured signal over a time index; without a window the labels of
    any index are returned.
value : float
    The level, in signal units: a number of any real kind (numpy's,
    Fraction, Decimal), taken as the nearest float; NaN crosses nothing.
rising, falling : bool, default False
    Which edges to report; at least one must be true.
during : tuple or list of two times, optional
    The searched window (start, end), both ends included: seconds or any
    value a Durspan takes; it needs an index of time spans.

Returns
-------
pandas.Index
    The time labels of the edge samples in signal order; empty when none.

Raises
------
Exception
    "At least one option (rising or falling) should be true.", or `during`
    neither None, a list nor a tuple.
ValueError
    A window the range validator refuses, a time index that holds NaT, an
    index not in ascending order, or samples and index of different lengths.
TypeError
    The captured signal is not a pandas Series, or its samples are complex;
    "value should be a number, got <value>." for a level that is missing
    (None, NA, NaT), a text or another single object that is no number;
    a window over an index of anything but time spans.
)";

}  // namespace docs

// Defaults are listed for the trailing parameters: find's three belong to from_region, during and
// alias, which leaves signal, region and value required. Adding a parameter means keeping names,
// defaults and the C++ signature in step.
void register_searches(py::module_& m) {
    const py::object none = py::none();
    const py::object no = py::bool_(false);
    pyglue::def_function(m,
                         pyglue::Declaration{.name = "find",
                                             .parameters = {"signal", "region", "value",
                                                            "from_region", "during", "alias"},
                                             .defaults = {none, none, none},
                                             .doc = docs::kFind},
                         &find);
    define_find_all_slow(m);
    pyglue::def_function(
        m,
        pyglue::Declaration{.name = "find_all",
                            .parameters = {"signal", "region", "value", "from_region", "during"},
                            .defaults = {none, none},
                            .doc = docs::kFindAll},
        &find_all);
    // Both directions default to false, so a call that names neither raises instead of returning
    // an empty index.
    pyglue::def_function(
        m,
        pyglue::Declaration{.name = "find_edges",
                            .parameters = {"signal", "value", "rising", "falling", "during"},
                            .defaults = {no, no, none},
                            .doc = docs::kFindEdges},
        &find_edges);
}

}  // namespace korvane::analysis
