// The docstrings of the judging functions of korvane.test.signals.impl
// (band_judging.cpp, reference_judging.cpp, step_judging.cpp, judging.cpp).
#pragma once

namespace korvane::analysis::docs {

// The `+` in the formula joins two tuples; it does not add their elements. From (0, 1) to (4, 5)
// gives (0, 1, 4, 5), so the region is (0, 5), and a step the other way round gives the same pair.
// This text shares no passage with the others and can be one raw string; in it each line break and
// each leading space is part of the docstring.
constexpr const char* kCalcTransitionRegion =
    R"(The value band a step passes through: the lowest and the highest of all bounds.

Parameters
----------
from_range, to_range : tuple
    The validated (low, high) bands before and after the step.

Returns
-------
tuple
    (min(from_range + to_range), max(from_range + to_range)).
)";

// The TypeError check runs before the look at sys.flags.optimize, so a wrong `result` is refused
// under -O as well; only the comparison is skipped there. The function evaluates `result ==
// expectation` and raises when that is not truthy, reading ``msg`` only then. The generated
// assertions come here through assert_verdict, which passes True as the expectation.
constexpr const char* kAssertAnalysis =
    R"(Fails the test when a verdict differs from what is expected.

Parameters
----------
result : AnalysisResult
    A verdict of a judging function.
expectation : object
    Compared with the verdict by truth value (True: the verdict must pass).

Returns
-------
None

Raises
------
TypeError
    "Expected an AnalysisResult object." for anything else as `result`.
AssertionError
    With the verdict's ``msg`` as its message, when ``result != expectation``.
    Nothing is compared when Python runs with assertions disabled (-O).
)";

// What every judging function raises before it judges anything.
#define KRV_JUDGING_RAISES                                                            \
    "ValueError\n"                                                                    \
    "    The signal is empty, its samples and its index differ in length, or its\n"   \
    "    time index holds NaT or is not in ascending order; a value band or a\n"      \
    "    time window that the range validator refuses (a window wholly outside\n"     \
    "    the signal, or with a missing end, for one), or a window that holds no\n"   \
    "    sample of the signal; a time index reaching beyond what a time span of\n"  \
    "    nanoseconds holds (its times, or the time from its first to its last);\n"  \
    "    \"<name> should be a time span or a number of seconds, got <value>.\" for\n" \
    "    a window end that is a text but no time.\n"                                 \
    "TypeError\n"                                                                     \
    "    Complex samples (of the signal or the reference), samples that are no\n"    \
    "    numbers (\"The samples of the signal should be numbers.\", the\n"          \
    "    reference's likewise), an index of dates (a DatetimeIndex), or an index\n"  \
    "    of anything but time spans (\"The signal's index should be a\n"            \
    "    TimedeltaIndex.\", the reference's likewise); the time-span text above\n" \
    "    for a window end that is a bool or no time at all.\n"                       \
    "Exception\n"                                                                     \
    "    'During' argument should be two-value iterable that represents valid time\n" \
    "    interval. (`during` neither None, a list nor a tuple).\n"

// How a band judgement treats missing samples.
#define KRV_BAND_MISSING_SAMPLES                                               \
    "Missing samples (NaN, or NA of nullable dtypes) are filled before\n"      \
    "judging, on the straight line between the nearest samples before and\n"   \
    "after them (the first or last sample at the ends), and the filled values\n" \
    "are judged: a capture that is mostly NaN can pass. Drop or count the\n"   \
    "missing samples first where that matters.\n"

// How the judging functions take their numbers.
#define KRV_NUMBERS_AT_THEIR_VALUE                                               \
    "Numbers may be of any real kind (numpy's of any width, Fraction,\n"         \
    "Decimal, a 0-d array): each is taken at its value, as the nearest float\n"  \
    "where it is neither an int nor a float; an int beyond the float range\n"    \
    "means infinity. Times (window ends) may be time spans of pandas, numpy\n"   \
    "(any unit) or datetime, numbers of seconds, or texts a Durspan reads.\n"

// The refusals of a band's half-width and of the numbers a reference is
// made of, before the capture is looked at.
#define KRV_NUMBER_RAISES(names)                                                  \
    "TypeError\n"                                                                 \
    "    \"<name> should be a number, got <value>.\" for " names " missing\n"       \
    "    (None, NA, NaT), a text or another single object that is no number.\n"   \
    "ValueError\n"                                                                \
    "    The same text for a NaN, \"tol should be a number not below 0, got\n"    \
    "    <value>.\" for a negative `tol`.\n"

// "At least" is exact: below_strictness fails a verdict only when the share is strictly smaller.
// With 3 of 4 samples inside, the share is 0.75, so a strictness of 0.75 passes and 0.8 fails. The
// text ends with a newline but does not begin with one, so each user puts "\n" in front to get the
// blank line before the heading.
#define KRV_BAND_RETURNS                                                        \
    "Returns\n"                                                                 \
    "-------\n"                                                                 \
    "AnalysisResult\n"                                                          \
    "    True when at least `strictness` of the samples lie inside the band;\n" \
    "    ``refsig`` holds the band's edges, ``msg`` the verdict in words.\n"

// Fits only the judgements where `during`, `strictness` and `time_tol` can all be left out, namely
// follows_reference and is_ramp. is_first_order requires the first two and is_constant has no
// `time_tol`, so both spell out their own entries. The text starts straight with a parameter name:
// the literal before it has to end in a newline, or the name runs into the preceding description.
#define KRV_BAND_TAIL_PARAMETERS                                                  \
    "during : tuple or list of two times, optional\n"                             \
    "    The analysed window (start, end), both ends included: seconds or any\n"  \
    "    value a Durspan takes. None judges the whole signal.\n"                  \
    "strictness : float, default 1\n"                                             \
    "    Share of samples (0 to 1) that must lie inside the band.\n"              \
    "time_tol : float or time span, default 0\n"                                 \
    "    Time tolerance in seconds (a time span of pandas, numpy or datetime as\n" \
    "    its seconds): the band is widened over +-time_tol around\n"               \
    "    each instant (the band's extremes within that time), so a signal may\n"  \
    "    lead or lag by up to that much; a finite number, and the signal needs\n" \
    "    two samples at different times for it.\n"

// The union of rows changes what is counted. With signal rows at 0 and 2 s and reference rows at
// 0, 1 and 2 s, three rows are judged, and the signal's value at 1 s is the midpoint of its two
// samples. Exception names appear more than once under Raises because the shared passages bring
// their own headings; the refusals of numbers come first since they happen before the capture is
// looked at. The argument of KRV_NUMBER_RAISES must be a string literal, as it is joined to its
// neighbours at compile time.
constexpr const char* kFollowsReference =
    "Judges whether a signal stays within a band around a reference signal.\n"
    "\n" KRV_BAND_MISSING_SAMPLES "\n" KRV_NUMBERS_AT_THEIR_VALUE
    "\n"
    "Parameters\n"
    "----------\n"
    "signal : pandas.Series\n"
    "    The captured signal over a time index (TimedeltaIndex).\n"
    "ref_signal : pandas.Series\n"
    "    The reference over a time index; where the two have different rows,\n"
    "    both are judged on the union of their rows, gaps filled linearly. It\n"
    "    is aligned by its labels, in any order; it is refused as the signal is\n"
    "    when empty, over dates or anything but time spans, with NaT in its\n"
    "    index or complex samples.\n"
    "tol : float\n"
    "    Half-width of the band around the reference, in signal units, 0 or\n"
    "    more.\n" KRV_BAND_TAIL_PARAMETERS
    "\n" KRV_BAND_RETURNS
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    \"signal argument should be pandas Series object.\", \"ref_signal argument\n"
    "    should be pandas Series object.\", \"strictness argument should be number\n"
    "    between 0.0 and 1.0\" or \"time_tol argument should be positive "
    "number.\"\n" KRV_NUMBER_RAISES("`tol`") KRV_JUDGING_RAISES;

// With a first value of 1 and a slope of 2, the reference at 3 s is 1 + 2 * 3 = 7, and a `tol` of
// 0.5 makes the band 6.5 to 7.5. The line is anchored to the signal itself, so a constant offset
// of the whole signal goes unnoticed, while a stray first sample moves the band for all later
// ones. A caller who cares about the absolute level has to judge it separately.
constexpr const char* kIsRamp =
    "Judges whether a signal follows a ramp from its first value.\n"
    "\n"
    "The reference is the line from the first sample's value rising by `slope`\n"
    "per second over the analysed time.\n"
    "\n" KRV_BAND_MISSING_SAMPLES "\n" KRV_NUMBERS_AT_THEIR_VALUE
    "\n"
    "Parameters\n"
    "----------\n"
    "signal : pandas.Series\n"
    "    The captured signal over a time index (TimedeltaIndex).\n"
    "slope : float\n"
    "    Rise of the ramp in signal units per second (negative: falling).\n"
    "tol : float\n"
    "    Half-width of the band around the ramp, in signal units, 0 or more.\n"
    KRV_BAND_TAIL_PARAMETERS
    "\n" KRV_BAND_RETURNS
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    \"signal argument should be pandas Series object.\", \"strictness argument\n"
    "    should be number between 0.0 and 1.0\" or \"time_tol argument should be\n"
    "    positive number.\"\n" KRV_NUMBER_RAISES("`slope` or `tol`") KRV_JUDGING_RAISES;

// With init_value 0, final_value 10 and a time constant of 2 s, the reference is 0 at the start
// and 10 - 10 * exp(-1), about 6.32, after 2 s. Unlike the ramp, it starts at a value the caller
// gives and not at the first sample, so an offset of the signal does count against the verdict.
// `time_constant` is left out of the names given to KRV_NUMBER_RAISES because it has a refusal
// text of its own, listed above that passage.
constexpr const char* kIsFirstOrder =
    "Judges whether a signal follows a first-order response.\n"
    "\n"
    "The reference is final_value + (init_value - final_value) * exp(-t / time_constant),\n"
    "t being the seconds since the first analysed sample.\n"
    "\n" KRV_BAND_MISSING_SAMPLES "\n" KRV_NUMBERS_AT_THEIR_VALUE
    "\n"
    "Parameters\n"
    "----------\n"
    "signal : pandas.Series\n"
    "    The captured signal over a time index (TimedeltaIndex).\n"
    "time_constant : float\n"
    "    Time constant in seconds, 0 or more.\n"
    "init_value, final_value : float\n"
    "    Value at the first analysed sample and the value approached, in signal\n"
    "    units.\n"
    "tol : float\n"
    "    Half-width of the band around the response, in signal units, 0 or\n"
    "    more.\n"
    "during : tuple or list of two times, or None\n"
    "    The analysed window (start, end), both ends included: seconds or any\n"
    "    value a Durspan takes. None judges the whole signal. Required.\n"
    "strictness : float\n"
    "    Share of samples (0 to 1) that must lie inside the band. Required.\n"
    "time_tol : float or time span, default 0\n"
    "    Time tolerance in seconds (a time span as its seconds): the band is\n"
    "    widened over +-time_tol around each instant.\n"
    "\n" KRV_BAND_RETURNS
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    \"signal should be pandas Series object.\", \"time_constant should be\n"
    "    positive number.\", \"strictness argument should be number between 0.0\n"
    "    and 1.0\" or \"time_tol should be positive number.\"\n" KRV_NUMBER_RAISES(
        "`init_value`, `final_value` or `tol`") KRV_JUDGING_RAISES;

// There is no `tol` here: the width of the band comes from `at_value` alone, so KRV_NUMBER_RAISES
// is not used and a bad band is reported by the range validator. An open band such as (0, inf)
// checks one side only: 1e9 lies inside, -0.1 outside. Filling a gap cannot push a sample out of
// the band when both neighbours are inside, since a straight line between two values of the band
// stays within it.
constexpr const char* kIsConstant =
    "Judges whether a signal stays within a value band.\n"
    "\n" KRV_BAND_MISSING_SAMPLES "\n" KRV_NUMBERS_AT_THEIR_VALUE
    "\n"
    "Parameters\n"
    "----------\n"
    "signal : pandas.Series\n"
    "    The captured signal over a time index (TimedeltaIndex).\n"
    "at_value : float or tuple\n"
    "    The band in signal units: one value, or (low, high), both included;\n"
    "    an end may be infinite (a band open on that side). The range\n"
    "    validator's refusal of it begins with \"at_value: \".\n"
    "during : tuple or list of two times, optional\n"
    "    The analysed window (start, end), both ends included: seconds or any\n"
    "    value a Durspan takes. None judges the whole signal.\n"
    "strictness : float, default 1\n"
    "    Share of samples (0 to 1) that must lie inside the band.\n"
    "\n" KRV_BAND_RETURNS
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    \"signal should be pandas Series object.\" or \"strictness argument should\n"
    "    be number between 0.0 and 1.0\"\n" KRV_JUDGING_RAISES;

// KRV_BAND_MISSING_SAMPLES is left out on purpose, as a missing sample counts against the verdict
// here: one NaN among ten samples that otherwise fit gives a share of 0.9, which fails at the
// default strictness of 1. For bands (0, 1) and (4, 5) any value from 0 to 5 is accepted within
// the window. With `find_start`, samples before the first one inside `from_value` are not judged,
// so a signal 3, 3, 0.5 is judged from its third sample on. KRV_BAND_RETURNS does not fit either,
// because this verdict carries ``spans`` and not ``refsig``.
constexpr const char* kIsStep =
    "Judges whether a signal steps from one value band to another within a time window.\n"
    "\n"
    "Before the window the signal must lie in `from_value`, after it in\n"
    "`to_value`; within the window it may lie anywhere between the two bands.\n"
    "A missing sample (NaN, or NA of nullable dtypes) lies outside the\n"
    "envelope: it is not filled.\n"
    "\n" KRV_NUMBERS_AT_THEIR_VALUE
    "\n"
    "Parameters\n"
    "----------\n"
    "signal : pandas.Series\n"
    "    The captured signal over a time index (TimedeltaIndex).\n"
    "from_value, to_value : float or tuple\n"
    "    The bands before and after the step, in signal units: one value, or\n"
    "    (low, high), both included. The range validator's refusal of one\n"
    "    begins with its name (\"from_value: \").\n"
    "at_t : tuple or list of two times\n"
    "    The window (start, end) in which the step may happen: seconds or any\n"
    "    value a Durspan takes.\n"
    "during : tuple or list of two times, optional\n"
    "    The analysed window (start, end), both ends included. None judges the\n"
    "    whole signal.\n"
    "strictness : float, default 1\n"
    "    Share of samples that must lie inside the envelope: above 1 fails\n"
    "    every call, 0 or below passes every one.\n"
    "find_start : bool, default True\n"
    "    Judge from the first sample inside `from_value` on; the verdict fails\n"
    "    when the signal never gets there.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "AnalysisResult\n"
    "    True when at least `strictness` of the judged samples lie inside the\n"
    "    envelope; ``spans`` holds the boxes \"From\", \"Allowed transition region\"\n"
    "    and \"To\" (x in nanoseconds), ``msg`` the verdict in words.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    \"strictness argument should be number between 0.0 and 1.0\" for a\n"
    "    strictness that is NaN or no number.\n" KRV_JUDGING_RAISES;

// The row count is cut down to a whole number: with a period of 0.25 s, a `time_tol` of 0.5 gives
// int(4.0) = 4 rows and 0.3 gives int(2.4) = 2. Repeated times are skipped when looking for the
// period, so rows at 0, 0 and 0.25 s still give 0.25. An array has no labels to align by, hence
// one value per row. The caller's `result` is changed in place and returned, so both names refer
// to the same object.
constexpr const char* kFollowsReferenceCore =
    "Judges a signal against a band around a reference and fills `result` with the verdict.\n"
    "\n"
    "The common core of follows_reference, is_ramp, is_first_order and\n"
    "is_constant; it runs none of their checks.\n"
    "\n" KRV_BAND_MISSING_SAMPLES
    "\n"
    "Parameters\n"
    "----------\n"
    "signal : pandas.Series\n"
    "    The signal, already checked and cut to the analysed window.\n"
    "ref_signal : pandas.Series or array\n"
    "    The reference (an array: one value per row of the signal).\n"
    "tol : float\n"
    "    Half-width of the band, in signal units; TypeError \"tol should be a\n"
    "    number, got <value>.\" when it is missing (None, NA) or a text.\n"
    "strictness : float\n"
    "    Share of samples (0 to 1) that must lie inside the band.\n"
    "result : AnalysisResult\n"
    "    The result to fill: ``refsig``, ``result`` and ``msg``.\n"
    "time_tol : float, default 0\n"
    "    Time tolerance in seconds: the window is int(2 * time_tol / period)\n"
    "    rows, the period being the first step between the rows' times that is\n"
    "    above 0. ValueError when there is none (fewer than two distinct\n"
    "    times).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "AnalysisResult\n"
    "    `result`, filled.\n";

// `judged` must be a string literal, since it is joined to the texts around it. The function is
// looked up in the package on each call, so a replacement put there later is the one that runs.
// Under -O the judging function still runs and its own exceptions still come through; only a
// failed verdict raises nothing.
#define KRV_ASSERTS(judged)                                                    \
    "Fails the test unless " judged                                            \
    " passes with these arguments.\n"                                          \
    "\n"                                                                       \
    "Takes the arguments of " judged " and calls korvane.test.signals." judged \
    " as\n"                                                                    \
    "it is at call time, then assert_analysis(result, True).\n"                \
    "\n"                                                                       \
    "Returns\n"                                                                \
    "-------\n"                                                                \
    "None\n"                                                                   \
    "\n"                                                                       \
    "Raises\n"                                                                 \
    "------\n"                                                                 \
    "AssertionError\n"                                                         \
    "    With the verdict's message, when the verdict fails.\n"                \
    "    Anything " judged " raises passes through.\n"

// The module's order of definition comes from the loops in register_judging, so reordering these
// constants changes nothing there.
constexpr const char* kAssertIsStep = KRV_ASSERTS("is_step");
constexpr const char* kAssertIsConstant = KRV_ASSERTS("is_constant");
// declare_judging copies the whole declaration and replaces only name and docstring, so `during`
// and `strictness` stay required in the assertion too.
constexpr const char* kAssertIsFirstOrder = KRV_ASSERTS("is_first_order");
// The assertion calls the public follows_reference, not the core, so the argument checks run as
// they do in a direct call.
constexpr const char* kAssertFollowsReference = KRV_ASSERTS("follows_reference");
// KRV_ASSERTS is undefined right after this, which keeps the macros out of the sources that
// include the header; a new assertion text has to go above that point.
constexpr const char* kAssertIsRamp = KRV_ASSERTS("is_ramp");

#undef KRV_ASSERTS
#undef KRV_BAND_TAIL_PARAMETERS
#undef KRV_BAND_RETURNS
#undef KRV_NUMBER_RAISES
#undef KRV_NUMBERS_AT_THEIR_VALUE
#undef KRV_BAND_MISSING_SAMPLES
#undef KRV_JUDGING_RAISES

}  // namespace korvane::analysis::docs
