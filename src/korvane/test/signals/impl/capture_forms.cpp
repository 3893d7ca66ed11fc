// The capture check of korvane.test.signals.impl and the forms of a capture
// the analysis reads: what an index holds (kept per index), the refusals of
// a captured signal and of a reference, and the one conversion of samples
// and indexes that pandas holds in other forms (nullable and Arrow numbers,
// numbers held as objects, time spans held as objects or categories) into
// the numpy numbers and the TimedeltaIndex that the kernels read; and a
// band's bound or a level as its exact double, read as those numbers are.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "analysis.hpp"
#include "core/number_text.hpp"
#include "core/time_ticks.hpp"
#include "pyglue/memo.hpp"

namespace korvane::analysis {

namespace core = korvane::core;

namespace {

// What an index holds, as far as the checks of a capture care.
enum class IndexKind { Other, Numbers, Spans, Dates };

struct IndexFacts {
    IndexKind kind;
    core::TickOrder order;  // of the ticks of spans and dates; numbers: ascending only
    // Time spans held as objects or categories: the TimedeltaIndex of the
    // same times under the same name, made once (null otherwise).
    py::object spans;
    // Time spans some of which a time span of nanoseconds cannot hold, or
    // (span_beyond) the distance from the earliest to the latest of which.
    bool labels_beyond = false;
    bool span_beyond = false;
};

// The int64 ticks of a time-zone aware DatetimeIndex (nanoseconds since the
// epoch in UTC, NaT as the smallest int64); nothing when pandas gives no
// plain int64 array for them.
std::optional<py::array> zoned_date_ticks(py::handle index) {
    py::object values = index.attr("asi8");
    if (!py::isinstance<py::array>(values)) return std::nullopt;
    auto array = py::reinterpret_borrow<py::array>(values);
    if (array.ndim() != 1 || !py::dtype::of<std::int64_t>().equal(array.dtype()) ||
        !pyglue::is_contiguous_native(array)) {
        return std::nullopt;
    }
    return array;
}

IndexFacts read_index_facts(py::handle index);

bool is_numpy_kind(py::handle dtype, char kind) {
    return py::isinstance<py::dtype>(dtype) &&
           py::reinterpret_borrow<py::dtype>(dtype).kind() == kind;
}

// The facts of `spans`, a TimedeltaIndex of the same times as `index`,
// which the judgements and the measurement then read in its place.
IndexFacts facts_as_spans(py::handle index, py::object spans) {
    py::object name = index.attr(PYGLUE_NAME("name"));
    py::object own_name = spans.attr(PYGLUE_NAME("name"));
    if (!own_name.is(name)) spans = spans.attr("rename")(name);
    IndexFacts facts = read_index_facts(spans);
    if (facts.kind == IndexKind::Spans) facts.spans = std::move(spans);
    return facts;
}

// The TimedeltaIndex of pandas Timedelta objects (Durspan included; NaT,
// None and NaN as NaT), read in one pass here: pandas' own conversion of
// objects takes some microseconds each. Nothing when one object is anything
// else, or none is a Timedelta.
std::optional<py::object> index_of_timedelta_objects(py::handle index) {
    static py::handle not_a_time = pyglue::keep_forever(py::module_::import("pandas").attr("NaT"));
    const std::size_t length = length_of(index);
    const pyglue::ObjectSamples objects = pyglue::object_samples(index, length);
    pyglue::TickArray ticks = pyglue::new_tick_array(py::dtype("m8[ns]"), length);
    bool any_span = false;
    for (std::size_t k = 0; k < length; ++k) {
        PyObject* obj = objects.values[k];
        if (obj == not_a_time.ptr() || obj == Py_None ||
            (PyFloat_Check(obj) && std::isnan(PyFloat_AS_DOUBLE(obj)))) {
            ticks.ticks[k] = std::numeric_limits<std::int64_t>::min();
            continue;
        }
        const std::optional<std::int64_t> ns = korvane_glue::timedelta_nanoseconds(obj);
        if (!ns) return std::nullopt;
        ticks.ticks[k] = *ns;
        any_span = true;
    }
    if (!any_span) return std::nullopt;
    return pyglue::time_index_over(g_module.global(PYGLUE_NAME("pd")), ticks.array,
                                   index.attr(PYGLUE_NAME("name")));
}

// Time spans held as categories or as objects, turned into a TimedeltaIndex
// by one conversion: the categories' own take for categories; for objects
// the read above, or pandas' conversion (of spans of other classes) once its
// inference (one pass in C) has found every one a time span. Nothing for any
// other index.
std::optional<IndexFacts> read_facts_of_held_spans(py::handle index) {
    py::object dtype = index.attr(PYGLUE_NAME("dtype"));
    if (is_numpy_kind(dtype, 'O')) {
        if (std::optional<py::object> spans = index_of_timedelta_objects(index)) {
            return facts_as_spans(index, std::move(*spans));
        }
        if (!pyglue::compare(index.attr("inferred_type"), py::str("timedelta"), Py_EQ)) {
            return std::nullopt;
        }
        py::object to_timedelta = g_module.global(PYGLUE_NAME("pd")).attr("to_timedelta");
        py::object spans;
        try {
            spans = to_timedelta(index);
        } catch (py::error_already_set& error) {
            // Time spans that nanoseconds do not hold: read as they are.
            if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_OverflowError)) throw;
            IndexFacts facts{IndexKind::Spans, {true, false}, {}};
            facts.labels_beyond = facts.span_beyond = true;
            return facts;
        }
        return facts_as_spans(index, std::move(spans));
    }
    py::object categories = pyglue::getattr_or_null(dtype, PYGLUE_NAME("categories"));
    py::object categorical_index = g_module.global(PYGLUE_NAME("pd")).attr("CategoricalIndex");
    if (!categories || !is_instance(index, categorical_index)) return std::nullopt;
    py::object category_dtype = categories.attr(PYGLUE_NAME("dtype"));
    if (!is_numpy_kind(category_dtype, 'm')) return std::nullopt;
    // A missing category (code -1) becomes NaT.
    return facts_as_spans(index, index.attr("astype")(category_dtype));
}

// Objects, categories and nullable numbers hold times or numbers as the
// analysis reads them (label slices, comparisons with Durspan values) without
// a numpy buffer of them: their facts are those of the index their values
// make.
IndexFacts read_facts_of_values(py::handle index) {
    if (std::optional<IndexFacts> spans = read_facts_of_held_spans(index)) return *spans;
    py::object pandas = g_module.global(PYGLUE_NAME("pd"));
    py::object objects = index.attr("to_numpy")(
        py::arg("dtype") = py::module_::import("builtins").attr("object"));
    py::object inferred = pandas.attr(PYGLUE_NAME("Index"))(objects);
    py::object dtype = inferred.attr(PYGLUE_NAME("dtype"));
    if (py::isinstance<py::dtype>(dtype)) {
        const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
        if (kind == 'm') return facts_as_spans(index, inferred);
        if (kind == 'M' || kind == 'i' || kind == 'u' || kind == 'f') {
            return read_index_facts(inferred);  // a numpy index: no second round
        }
    }
    // Nullable numbers with a missing value: a missing time cannot be put in
    // order.
    IndexFacts facts{IndexKind::Other, {true, false}, {}};
    py::object is_numeric = pandas.attr("api").attr("types").attr("is_numeric_dtype");
    py::object is_bool = pandas.attr("api").attr("types").attr("is_bool_dtype");
    py::object own_dtype = index.attr(PYGLUE_NAME("dtype"));
    if (pyglue::truthy(is_numeric(own_dtype)) && !pyglue::truthy(is_bool(own_dtype))) {
        facts.kind = IndexKind::Numbers;
        facts.order.ascending = !pyglue::truthy(index.attr("hasnans")) &&
                                pyglue::truthy(index.attr(PYGLUE_NAME("is_monotonic_increasing")));
    }
    return facts;
}

// Whether the times of a numpy time-span index, or the distance from the
// earliest to the latest, lie beyond what a time span of nanoseconds holds
// (some 292 years either way): the analysis measures times in nanoseconds.
void read_nanosecond_reach(py::handle index, const pyglue::TimeTicks& ticks, IndexFacts& facts) {
    static py::handle nanoseconds = pyglue::keep_forever(py::dtype("m8[ns]"));
    if (ticks.dtype.equal(py::reinterpret_borrow<py::dtype>(nanoseconds))) {
        py::gil_scoped_release unlocked;
        facts.span_beyond = !core::tick_span_fits(ticks.ticks);
        return;
    }
    py::object in_nanoseconds;
    try {
        in_nanoseconds = index.attr("as_unit")("ns");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_OverflowError)) throw;
        facts.labels_beyond = facts.span_beyond = true;
        return;
    }
    std::optional<pyglue::TimeTicks> read = pyglue::time_ticks(in_nanoseconds);
    if (!read) return;
    py::gil_scoped_release unlocked;
    facts.span_beyond = !core::tick_span_fits(read->ticks);
}

IndexFacts read_index_facts(py::handle index) {
    IndexFacts facts{IndexKind::Other, {true, false}, {}};
    if (std::optional<pyglue::TimeTicks> ticks = pyglue::time_ticks(index)) {
        facts.kind = ticks->dtype.kind() == 'm' ? IndexKind::Spans : IndexKind::Dates;
        {
            py::gil_scoped_release unlocked;
            facts.order = core::tick_order(ticks->ticks);
        }
        if (facts.kind == IndexKind::Spans) read_nanosecond_reach(index, *ticks, facts);
        return facts;
    }
    py::object dtype = index.attr(PYGLUE_NAME("dtype"));
    if (py::isinstance<py::dtype>(dtype)) {
        const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
        if (kind == 'i' || kind == 'u' || kind == 'f') {
            // pandas keeps the answer on the index; a NaN is out of order.
            facts.kind = IndexKind::Numbers;
            facts.order.ascending =
                pyglue::truthy(index.attr(PYGLUE_NAME("is_monotonic_increasing")));
            return facts;
        }
        if (kind != 'O') return facts;
        return read_facts_of_values(index);
    }
    // Dates with a time zone have an extension dtype of kind "M"; Arrow's
    // dates and time spans have one of kind "M" or "m" and read as the
    // DatetimeIndex or TimedeltaIndex of their values (a null as NaT).
    py::object kind = pyglue::getattr_or_null(dtype, PYGLUE_NAME("kind"));
    const bool text_kind = kind && PyUnicode_Check(kind.ptr());
    py::object pandas = g_module.global(PYGLUE_NAME("pd"));
    if (text_kind && !pyglue::getattr_or_null(index, PYGLUE_NAME("asi8"))) {
        if (pyglue::compare(kind, py::str("M"), Py_EQ)) {
            return read_index_facts(pandas.attr("DatetimeIndex")(index));
        }
        if (pyglue::compare(kind, py::str("m"), Py_EQ)) {
            return facts_as_spans(index, pandas.attr("TimedeltaIndex")(index));
        }
    }
    if (text_kind && pyglue::compare(kind, py::str("M"), Py_EQ)) {
        facts.kind = IndexKind::Dates;
        if (std::optional<py::array> ticks = zoned_date_ticks(index)) {
            const std::span<const std::int64_t> span(
                static_cast<const std::int64_t*>(ticks->data()),
                static_cast<std::size_t>(ticks->shape(0)));
            py::gil_scoped_release unlocked;
            facts.order = core::tick_order(span);
        }
        return facts;
    }
    return read_facts_of_values(index);
}

// The facts of an index, kept per index: an index does not change, and a
// capture is often analysed more than once, so only the first look reads
// its ticks (and converts time spans held in other forms).
IndexFacts index_facts(py::handle index) {
    // Lives as long as the module.
    static auto* const known = new pyglue::IdentityMemo<IndexFacts>();
    if (std::optional<IndexFacts> answer = known->find(index)) return *answer;
    const IndexFacts facts = read_index_facts(index);
    known->remember(index, facts);
    return facts;
}

bool is_time_kind(IndexKind kind) { return kind == IndexKind::Spans || kind == IndexKind::Dates; }

// Whether one of the objects is a complex number (Python's or numpy's).
bool holds_complex_object(std::span<PyObject* const> objects) {
    static py::handle numpy_complex =
        pyglue::keep_forever(py::module_::import("numpy").attr("complexfloating"));
    auto* const complex_type = reinterpret_cast<PyTypeObject*>(numpy_complex.ptr());
    for (PyObject* obj : objects) {
        if (PyComplex_Check(obj) || PyObject_TypeCheck(obj, complex_type)) return true;
    }
    return false;
}

}  // namespace

std::optional<core::TickOrder> tick_order_of(py::handle index) {
    const IndexFacts facts = index_facts(index);
    if (!is_time_kind(facts.kind)) return std::nullopt;
    return facts.order;
}

void refuse_complex_samples(py::handle series, const char* text) {
    py::object dtype = series.attr(PYGLUE_NAME("dtype"));
    if (!py::isinstance<py::dtype>(dtype)) return;  // extension dtypes hold no complex numbers
    const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
    bool complex_samples = kind == 'c';
    if (kind == 'O') {
        const pyglue::ObjectSamples samples = pyglue::object_samples(series, length_of(series));
        complex_samples = holds_complex_object(samples.values);
    }
    if (complex_samples) pyglue::raise(PyExc_TypeError, text);
}

std::optional<std::int64_t> span_nanoseconds(py::handle span) {
    static py::handle timedelta_class =
        pyglue::keep_forever(py::module_::import("pandas").attr("Timedelta"));
    if (!is_instance(span, timedelta_class)) return std::nullopt;
    py::object value = span.attr(PYGLUE_NAME("value"));
    if (!PyLong_Check(value.ptr())) return std::nullopt;
    return value.cast<std::int64_t>();
}

void check_capture(py::handle signal, CaptureUse use) {
    if (!is_series(signal)) return;
    py::object index = signal.attr(PYGLUE_NAME("index"));
    const std::size_t rows = length_of(index);
    // The Series' own length is that of its samples; the readers of the
    // sample buffers check theirs against the index again.
    if (length_of(signal) != rows) pyglue::raise(PyExc_ValueError, texts::kLengthMismatch);
    if (use != CaptureUse::Search && rows == 0) {
        pyglue::raise(PyExc_ValueError, texts::kEmptySignal);
    }
    const IndexFacts facts = index_facts(index);
    // A verdict is drawn and measured on the time since the capture began;
    // the searches return the signal's own labels, dates included.
    if (use != CaptureUse::Search && facts.kind == IndexKind::Dates) {
        pyglue::raise(PyExc_TypeError, texts::kIndexOfDates);
    }
    if (is_time_kind(facts.kind) && facts.order.holds_nat) {
        pyglue::raise(PyExc_ValueError, texts::kIndexHoldsNaT);
    }
    // Every step after this one reads the rows as the course of the signal
    // in time; rows out of order would be judged in the wrong order.
    if (facts.kind != IndexKind::Other && !facts.order.ascending) {
        pyglue::raise(PyExc_ValueError, texts::kIndexNotAscending);
    }
    if (use != CaptureUse::Search && facts.span_beyond) {
        pyglue::raise(PyExc_ValueError, texts::kIndexBeyondNanoseconds);
    }
    // Seconds as numbers, positions or texts are no times: a judgement or a
    // measurement reads its labels as time spans. The searches return the
    // labels they are given; what answers with a time asks for spans itself.
    if (use != CaptureUse::Search && facts.kind != IndexKind::Spans) {
        pyglue::raise(PyExc_TypeError, texts::kIndexNotOfSpans);
    }
    if (use != CaptureUse::StepResponse) refuse_complex_samples(signal, texts::kComplexSamples);
}

void require_time_spans(py::handle signal) {
    if (!is_series(signal)) return;
    py::object index = signal.attr(PYGLUE_NAME("index"));
    if (length_of(index) == 0) return;
    const IndexFacts facts = index_facts(index);
    if (facts.kind == IndexKind::Dates) pyglue::raise(PyExc_TypeError, texts::kIndexOfDates);
    if (facts.kind != IndexKind::Spans) pyglue::raise(PyExc_TypeError, texts::kIndexNotOfSpans);
    // A time since the capture began is a Durspan of nanoseconds.
    if (facts.labels_beyond) pyglue::raise(PyExc_ValueError, texts::kIndexBeyondNanoseconds);
}

void require_series(py::handle signal, const char* function) {
    if (!is_series(signal)) {
        PyErr_Format(PyExc_TypeError, "%s needs the signal as a pandas Series, not %.200s.",
                     function, Py_TYPE(signal.ptr())->tp_name);
        throw py::error_already_set();
    }
}

namespace {

// ---------------------------------------------------------------------------
// Samples as numbers

// One object read as a number: its double and whether that double is the
// number itself.
struct ReadNumber {
    double value;
    bool exact;
    bool big_integer = false;  // an integer beyond +-2^53
    bool boolean = false;      // Python's or numpy's bool
};

// An int as the nearest double (beyond the float range, the infinity of its
// sign), exact within +-2^53.
ReadNumber read_int(PyObject* number) {
    // int64 first: the general conversion costs twice as much per sample.
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Beyond the float range an int means the infinity of its sign, as it
    // does wherever a number is taken; below that, beyond 2^53, float64
    // would round it.
    if (overflow != 0) {
        const double d = pyglue::int_as_double(number);
        return {d, false, std::isfinite(d)};
    }
    constexpr long long kLimit = 1LL << 53;
    const bool exact = -kLimit <= v && v <= kLimit;
    return {static_cast<double>(v), exact, !exact};
}

// A real number of another kind (a Fraction, a Decimal, a float or int
// subclass, a long double) as float() gives it; beyond the float range the
// infinity of its sign. Nothing for what float() refuses with an Exception
// (a signalling NaN, say); anything else (an interrupt) passes.
std::optional<ReadNumber> read_other_real(py::handle number) {
    try {
        return ReadNumber{pyglue::to_double_or_infinity(number), false};
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

// Reads the objects of a Series as real numbers: floats, ints and bools of
// Python and numpy, Fractions, Decimals and other real numbers, with None
// and NA as missing (NaN). Nothing when one object is something else.
class ObjectNumbers {
public:
    ObjectNumbers() {
        py::module_ numpy = py::module_::import("numpy");
        numpy_floating_ = type_of(numpy.attr("floating"));
        numpy_integer_ = type_of(numpy.attr("integer"));
        numpy_timedelta_ = type_of(numpy.attr("timedelta64"));
        numpy_bool_ = type_of(numpy.attr("bool_"));
        numpy_float64_ = type_of(numpy.attr("float64"));
        missing_ = py::module_::import("pandas").attr("NA");
        reals_ = py::module_::import("numbers").attr("Real");
        decimal_ = py::module_::import("decimal").attr("Decimal");
        decimal_type_ = type_of(decimal_);
        fraction_type_ = type_of(py::module_::import("fractions").attr("Fraction"));
    }

    std::optional<ReadNumber> operator()(PyObject* obj) const {
        PyTypeObject* type = Py_TYPE(obj);
        if (type == &PyFloat_Type || type == numpy_float64_) {
            return ReadNumber{PyFloat_AS_DOUBLE(obj), true};
        }
        if (type == &PyLong_Type) return read_int(obj);
        if (type == &PyBool_Type) return ReadNumber{obj == Py_True ? 1.0 : 0.0, true, false, true};
        if (obj == Py_None || obj == missing_.ptr()) {
            return ReadNumber{std::numeric_limits<double>::quiet_NaN(), true};
        }
        // Decimals and Fractions by their own classes first: the abstract
        // class test costs as much as reading the number.
        if (type == decimal_type_) return read_decimal(obj);
        if (type == fraction_type_) return read_fraction(obj);
        if (std::optional<ReadNumber> number = numpy_scalar(obj)) return number;
        py::handle number(obj);
        if (is_instance(number, decimal_)) return read_decimal(obj);
        if (is_instance(number, reals_)) return read_other_real(number);
        return std::nullopt;
    }

    // numpy's bools, integers and floats of any width; nothing for any
    // other object. numpy's time spans are integers of their unit, not
    // numbers: compared as Python compares them, as pandas' time spans are.
    std::optional<ReadNumber> numpy_scalar(PyObject* obj) const {
        PyTypeObject* type = Py_TYPE(obj);
        py::handle number(obj);
        if (type == numpy_bool_) {
            return ReadNumber{pyglue::truthy(number) ? 1.0 : 0.0, true, false, true};
        }
        if (PyType_IsSubtype(type, numpy_integer_) && !PyType_IsSubtype(type, numpy_timedelta_)) {
            py::object as_int = pyglue::steal(PyNumber_Index(obj));
            return read_int(as_int.ptr());
        }
        if (PyType_IsSubtype(type, numpy_floating_)) {
            // float16 and float32 widen exactly; a long double may not.
            const bool exact = number.attr(PYGLUE_NAME("itemsize")).cast<int>() <= 8;
            return ReadNumber{pyglue::to_double(number), exact};
        }
        return std::nullopt;
    }

private:
    // A Decimal NaN, signalling or not, is a missing sample as NaN is;
    // float() refuses only the signalling one, which is then asked.
    static std::optional<ReadNumber> read_decimal(PyObject* obj) {
        py::handle number(obj);
        // Its text read as a double: float() of a Decimal makes that text
        // too, then a float object of it, at twice the cost.
        const py::str text = pyglue::str(number);
        if (std::optional<double> parsed = core::decimal_text_as_double(pyglue::utf8(text))) {
            return ReadNumber{*parsed, false};
        }
        if (std::optional<ReadNumber> read = read_other_real(number)) return read;
        if (pyglue::truthy(pyglue::call_method(number, PYGLUE_NAME("is_nan")))) {
            return ReadNumber{std::numeric_limits<double>::quiet_NaN(), true};
        }
        return std::nullopt;
    }

    // numerator / denominator, the correctly rounded quotient of two ints
    // that float() of a Fraction computes, without its Python-level call.
    static std::optional<ReadNumber> read_fraction(PyObject* obj) {
        py::handle number(obj);
        py::object numerator = pyglue::getattr_or_null(number, PYGLUE_NAME("_numerator"));
        py::object denominator = pyglue::getattr_or_null(number, PYGLUE_NAME("_denominator"));
        if (!numerator || !denominator || !PyLong_CheckExact(numerator.ptr()) ||
            !PyLong_CheckExact(denominator.ptr())) {
            return read_other_real(number);
        }
        PyObject* quotient = PyNumber_TrueDivide(numerator.ptr(), denominator.ptr());
        if (quotient == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            const bool negative = pyglue::compare(numerator, py::int_(0), Py_LT);
            return ReadNumber{negative ? -HUGE_VAL : HUGE_VAL, false};
        }
        const double value = PyFloat_AS_DOUBLE(quotient);
        Py_DECREF(quotient);
        return ReadNumber{value, false};
    }

    static PyTypeObject* type_of(const py::object& type) {
        return reinterpret_cast<PyTypeObject*>(pyglue::keep_forever(type).ptr());
    }

    PyTypeObject* numpy_floating_;
    PyTypeObject* numpy_integer_;
    PyTypeObject* numpy_timedelta_;
    PyTypeObject* numpy_bool_;
    PyTypeObject* numpy_float64_;
    py::object missing_;
    py::object reals_;
    py::object decimal_;
    PyTypeObject* decimal_type_;
    PyTypeObject* fraction_type_;
};

// Lives as long as the module.
const ObjectNumbers& object_numbers() {
    static const ObjectNumbers* const read = new ObjectNumbers();
    return *read;
}

struct NumbersOfObjects {
    py::array_t<double> values;
    bool exact;  // every double is its object's number
    bool any_big_integer;
    bool any_boolean;
};

std::optional<NumbersOfObjects> numbers_of_objects(py::handle series) {
    const ObjectNumbers& read = object_numbers();
    const std::size_t length = length_of(series);
    const pyglue::ObjectSamples objects = pyglue::object_samples(series, length);
    py::array_t<double> values(static_cast<py::ssize_t>(length));
    double* out = values.mutable_data();
    bool exact = true;
    bool any_big_integer = false;
    bool any_boolean = false;
    for (std::size_t k = 0; k < length; ++k) {
        const std::optional<ReadNumber> number = read(objects.values[k]);
        if (!number) return std::nullopt;
        out[k] = number->value;
        exact = exact && number->exact;
        any_big_integer = any_big_integer || number->big_integer;
        any_boolean = any_boolean || number->boolean;
    }
    return NumbersOfObjects{std::move(values), exact, any_big_integer, any_boolean};
}

// Whether every integer of a numpy integer array is one float64 holds
// exactly: within +-2^53, both ends included.
bool within_exact_integers(const py::array& integers) {
    constexpr std::int64_t kLimit = std::int64_t{1} << 53;
    const char kind = integers.dtype().kind();
    if (kind == 'u') {
        py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast> values(integers);
        for (std::uint64_t v : std::span<const std::uint64_t>(values.data(), values.size())) {
            if (v > static_cast<std::uint64_t>(kLimit)) return false;
        }
        return true;
    }
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> values(integers);
    for (std::int64_t v : std::span<const std::int64_t>(values.data(), values.size())) {
        if (v < -kLimit || v > kLimit) return false;
    }
    return true;
}

// Whether every double (NaN aside) lies below 2^53 in magnitude.
bool doubles_below_exact_limit(const py::array& doubles) {
    const std::optional<pyglue::Float64Samples> samples = pyglue::float64_view(doubles);
    if (!samples) return false;
    for (double v : samples->values) {
        if (std::fabs(v) >= pyglue::kExactIntegerLimit) return false;
    }
    return true;
}

// 64-bit integers as the float64 numbers a measurement reads, when float64
// holds each exactly; TypeError otherwise.
py::object measured_integers(const py::array& integers) {
    if (!within_exact_integers(integers)) pyglue::raise(PyExc_TypeError, texts::kIntegersTooLarge);
    return integers.attr("astype")(py::dtype::of<double>());
}

// Categorical and sparse samples as the plain values they stand for: each
// code's category (NaN for a missing one), the sparse array's dense values.
// Nothing for other dtypes.
std::optional<py::object> dense_values(py::handle series, py::handle dtype) {
    py::object pandas = g_module.global(PYGLUE_NAME("pd"));
    if (!is_instance(dtype, pandas.attr("CategoricalDtype")) &&
        !is_instance(dtype, pandas.attr("SparseDtype"))) {
        return std::nullopt;
    }
    return series.attr("to_numpy")();
}

// The samples as `reading` takes them, or nothing when the Series' own are
// read as they are.
//
// Nullable numbers (pandas' masked and Arrow dtypes, as convert_dtypes() or
// read_csv(dtype_backend=...) give) have no numpy buffer, and their missing
// value NA refuses a truth value where NaN compares false: their numbers are
// those of the numpy dtype when nothing is missing, float64 with NaN for
// each NA otherwise (what pandas makes of an integer column with a missing
// value). Numbers held as objects are float64 too (None and NA as NaN).
// Integers that float64 would round keep their exact values as objects
// where the reading compares exactly; the judgements compare integer samples
// with float64 bands, and so read them as int64 samples are read there.
std::optional<py::object> numeric_samples(py::handle series, SampleReading reading) {
    py::object dtype = series.attr(PYGLUE_NAME("dtype"));
    if (py::isinstance<py::dtype>(dtype)) {
        const auto numpy_dtype = py::reinterpret_borrow<py::dtype>(dtype);
        // A long double is judged and measured as its nearest float64; the
        // searches compare it exactly.
        if (reading != SampleReading::Searched && numpy_dtype.kind() == 'f' &&
            numpy_dtype.itemsize() > 8) {
            return series.attr("to_numpy")(py::arg("dtype") = py::dtype::of<double>());
        }
        // A measurement needs the integers float64 holds exactly: up to
        // 2^53 itself.
        if (reading == SampleReading::Measured &&
            (numpy_dtype.kind() == 'i' || numpy_dtype.kind() == 'u') &&
            numpy_dtype.itemsize() == 8) {
            return measured_integers(pyglue::checked_array(series.attr("to_numpy")()));
        }
        if (numpy_dtype.kind() != 'O') return std::nullopt;
        // The searches read numbers held as objects themselves, in the same
        // pass as they compare them (numbers_held_as_objects).
        if (reading == SampleReading::Searched) return std::nullopt;
        std::optional<NumbersOfObjects> numbers = numbers_of_objects(series);
        if (numbers && reading == SampleReading::Measured) {
            // One rule for every form: booleans have no amplitude, and
            // integers beyond 2^53 are no exact float64.
            if (numbers->any_boolean) pyglue::raise(PyExc_TypeError, texts::kBoolSamples);
            if (numbers->any_big_integer) pyglue::raise(PyExc_TypeError, texts::kIntegersTooLarge);
        }
        if (!numbers) return std::nullopt;
        return std::move(numbers->values);
    }
    py::object pandas = g_module.global(PYGLUE_NAME("pd"));
    py::object types = pandas.attr("api").attr("types");
    if (std::optional<py::object> dense = dense_values(series, dtype)) {
        // Read again as the plain values they stand for.
        py::object values = pandas.attr(PYGLUE_NAME("Series"))(*dense, py::arg("copy") = false);
        if (std::optional<py::object> read = numeric_samples(values, reading)) return read;
        // Categories of anything else (texts) as the plain values too: they
        // are refused as those are, not as a categorical.
        return *dense;
    }
    if (!pyglue::truthy(types.attr("is_numeric_dtype")(dtype)) &&
        !pyglue::truthy(types.attr("is_bool_dtype")(dtype))) {
        return std::nullopt;
    }
    py::object numpy_dtype = pyglue::getattr_or_null(dtype, PYGLUE_NAME("numpy_dtype"));
    if (!numpy_dtype || !py::isinstance<py::dtype>(numpy_dtype)) return std::nullopt;
    if (is_numpy_kind(numpy_dtype, 'O')) {
        // Numbers numpy holds only as objects (Arrow's decimals): read as
        // numbers held as objects are, a missing one as None. Where the
        // searches compare them exactly, they compare the objects.
        py::object held = series.attr("to_numpy")(
            py::arg("dtype") = py::module_::import("builtins").attr("object"),
            py::arg("na_value") = py::none());
        py::object values = pandas.attr(PYGLUE_NAME("Series"))(held, py::arg("copy") = false);
        if (std::optional<py::object> read = numeric_samples(values, reading)) return read;
        return held;
    }
    const char kind = py::reinterpret_borrow<py::dtype>(numpy_dtype).kind();
    if (!pyglue::truthy(series.attr("hasnans"))) {
        py::object values = series.attr("to_numpy")(py::arg("dtype") = numpy_dtype);
        if (reading == SampleReading::Measured && (kind == 'i' || kind == 'u')) {
            return measured_integers(pyglue::checked_array(values));
        }
        return values;
    }
    py::object numpy = g_module.global(PYGLUE_NAME("np"));
    py::object doubles = series.attr("to_numpy")(py::arg("dtype") = numpy.attr("float64"),
                                                 py::arg("na_value") = numpy.attr("nan"));
    // Doubles below 2^53 are their integers; at or beyond it they may be
    // rounded ones, which the integers themselves tell.
    if (reading == SampleReading::Judged || (kind != 'i' && kind != 'u') ||
        doubles_below_exact_limit(pyglue::checked_array(doubles))) {
        return doubles;
    }
    if (reading == SampleReading::Measured) {
        const bool exact = within_exact_integers(pyglue::checked_array(
            series.attr("to_numpy")(py::arg("dtype") = numpy_dtype, py::arg("na_value") = 0)));
        if (!exact) pyglue::raise(PyExc_TypeError, texts::kIntegersTooLarge);
        return doubles;
    }
    // The searches compare such integers exactly, as Python's ints.
    py::object objects = py::module_::import("builtins").attr("object");
    return series.attr("to_numpy")(py::arg("dtype") = objects,
                                   py::arg("na_value") = numpy.attr("nan"));
}

// The TimedeltaIndex of time spans held as objects or categories, or
// nothing when the index is read as it is.
py::object time_index_in_place_of(py::handle index) {
    py::object dtype = index.attr(PYGLUE_NAME("dtype"));
    if (is_numpy_kind(dtype, 'm')) return py::object();
    return index_facts(index).spans;
}

}  // namespace

std::optional<HeldNumbers> numbers_held_as_objects(py::handle series) {
    if (!is_numpy_kind(series.attr(PYGLUE_NAME("dtype")), 'O')) return std::nullopt;
    std::optional<NumbersOfObjects> numbers = numbers_of_objects(series);
    if (!numbers) return std::nullopt;
    return HeldNumbers{std::move(numbers->values), numbers->exact};
}

py::object compared_as_number(py::handle sample) {
    static PyTypeObject* numpy_integer = reinterpret_cast<PyTypeObject*>(
        pyglue::keep_forever(py::module_::import("numpy").attr("integer")).ptr());
    static PyTypeObject* numpy_timedelta = reinterpret_cast<PyTypeObject*>(
        pyglue::keep_forever(py::module_::import("numpy").attr("timedelta64")).ptr());
    PyTypeObject* type = Py_TYPE(sample.ptr());
    if (PyType_IsSubtype(type, numpy_integer) && !PyType_IsSubtype(type, numpy_timedelta)) {
        return pyglue::steal(PyNumber_Index(sample.ptr()));
    }
    return py::reinterpret_borrow<py::object>(sample);
}

// Python's floats and ints (their subclasses and bools included) and
// numpy's scalars as ObjectNumbers reads them, where that is the number.
std::optional<double> exact_double(py::handle x) {
    PyObject* obj = x.ptr();
    if (PyFloat_Check(obj)) return PyFloat_AS_DOUBLE(obj);
    const std::optional<ReadNumber> number =
        PyLong_Check(obj) ? read_int(obj) : object_numbers().numpy_scalar(obj);
    if (!number || !number->exact) return std::nullopt;
    return number->value;
}

py::object analysed_signal(py::handle series, SampleReading reading) {
    std::optional<py::object> samples = numeric_samples(series, reading);
    py::object index = series.attr(PYGLUE_NAME("index"));
    // The judgements and their plot read a time index's ticks; the searches
    // answer with the signal's own labels.
    py::object spans;
    if (reading != SampleReading::Searched) spans = time_index_in_place_of(index);
    if (!samples && !spans) return py::reinterpret_borrow<py::object>(series);
    py::object values = samples ? *samples : py::object(series.attr("array"));
    return g_module.global(PYGLUE_NAME("pd"))
        .attr(PYGLUE_NAME("Series"))(values, py::arg("index") = spans ? spans : index,
                                     py::arg("name") = series.attr(PYGLUE_NAME("name")),
                                     py::arg("copy") = false);
}

MeasuredSamples measured_samples(py::handle signal) {
    py::object pandas = g_module.global(PYGLUE_NAME("pd"));
    py::object types = pandas.attr("api").attr("types");
    py::object dtype = signal.attr(PYGLUE_NAME("dtype"));
    // Every form of booleans alike: they have no arithmetic for the amplitude.
    const bool booleans =
        is_numpy_kind(dtype, 'O')
            ? pyglue::compare(types.attr("infer_dtype")(signal, py::arg("skipna") = true),
                              py::str("boolean"), Py_EQ)
            : pyglue::truthy(types.attr("is_bool_dtype")(dtype));
    if (booleans) pyglue::raise(PyExc_TypeError, texts::kBoolSamples);

    MeasuredSamples read;
    py::object native = py::reinterpret_borrow<py::object>(signal);
    if (py::isinstance<py::dtype>(dtype)) {
        const auto numpy_dtype = py::reinterpret_borrow<py::dtype>(dtype);
        const char kind = numpy_dtype.kind();
        read.own = signal.attr("to_numpy")();
        read.own_arithmetic =
            kind == 'i' || kind == 'u' || (kind == 'f' && numpy_dtype.itemsize() == 8);
        if (!numpy_dtype.attr("isnative").cast<bool>()) {
            // Another byte order holds the same numbers.
            native = signal.attr("astype")(numpy_dtype.attr("newbyteorder")("="));
        }
    } else {
        read.own = signal.attr("array");
    }
    read.series = analysed_signal(native, SampleReading::Measured);
    const std::size_t length = length_of(read.series.attr(PYGLUE_NAME("index")));
    std::optional<pyglue::Float64Samples> numbers = pyglue::float64_samples(read.series, length);
    if (!numbers) {
        // Integers beyond 2**53 were refused as they were read.
        pyglue::raise(PyExc_TypeError, texts::kNotNumbers);
    }
    read.floats = numbers->owner;
    read.values = numbers->values;
    return read;
}

void check_reference_capture(py::handle reference) {
    py::object index = reference.attr(PYGLUE_NAME("index"));
    const std::size_t rows = length_of(index);
    if (length_of(reference) != rows) {
        pyglue::raise(PyExc_ValueError, texts::kReferenceLengthMismatch);
    }
    if (rows == 0) pyglue::raise(PyExc_ValueError, texts::kEmptyReference);
    const IndexFacts facts = index_facts(index);
    if (facts.kind == IndexKind::Dates) {
        pyglue::raise(PyExc_TypeError, texts::kReferenceIndexOfDates);
    }
    if (is_time_kind(facts.kind) && facts.order.holds_nat) {
        pyglue::raise(PyExc_ValueError, texts::kReferenceIndexHoldsNaT);
    }
    // Its labels are merged with the signal's times.
    if (facts.kind != IndexKind::Spans) {
        pyglue::raise(PyExc_TypeError, texts::kReferenceIndexNotOfSpans);
    }
    if (facts.span_beyond) {
        pyglue::raise(PyExc_ValueError, texts::kReferenceIndexBeyondNanoseconds);
    }
    refuse_complex_samples(reference, texts::kComplexReference);
}

void check_reference_times(py::handle reference, py::handle signal) {
    py::object index = reference.attr(PYGLUE_NAME("index"));
    const std::optional<core::TickOrder> order = tick_order_of(index);
    const bool unique = order && order->ascending ? order->strictly_ascending
                                                  : pyglue::truthy(index.attr("is_unique"));
    if (unique || pyglue::truthy(index.attr("equals")(signal.attr(PYGLUE_NAME("index"))))) return;
    pyglue::raise(PyExc_ValueError, texts::kReferenceTimesRepeat);
}

py::object cut_reference(py::handle reference, py::handle window) {
    py::object ordered = py::reinterpret_borrow<py::object>(reference);
    const IndexFacts facts = index_facts(reference.attr(PYGLUE_NAME("index")));
    if (facts.kind != IndexKind::Other && !facts.order.ascending) {
        // A label slice of labels out of order cuts by position between the
        // two labels, or fails; the merge puts the rows in time order anyway.
        ordered = ordered.attr("sort_index")(py::arg("kind") = "stable");
    }
    return cut(ordered, window);
}

}  // namespace korvane::analysis
