"""Timing of the analysis functions on the other forms pandas holds a capture in.

    MPLBACKEND=agg .venv/bin/python bench/bench_conversions.py [--samples N] [--large N] [--repeat R]

Each form is timed against the same call on float64 samples over a
TimedeltaIndex, measured in the same run, and beside it the one pandas
conversion that turns the form into those (categories and objects of time
spans into a TimedeltaIndex, nullable and Arrow numbers and numbers held as
objects into numpy numbers):

- a judgement (is_constant) over a time index of categories or of objects,
  N samples (default 3M), each call on a new index (nothing known about it
  yet), and once more on the same index;
- a judgement (is_constant) of samples held as numpy bools, nullable
  booleans (with and without NA), nullable integers and floats with NA, and
  float objects, --large samples (default 10M);
- the searches (find_all, find_edges) of nullable samples with NA, N samples;
- every sample form (float16/32, long double, nullable, Arrow numbers and
  decimals, categorical, sparse, numbers held as objects: floats, ints,
  Decimals, Fractions) in find_all, find_edges and is_constant, N samples.

Printed per form: its best time, the ratio to the float64/TimedeltaIndex
call (on the same values, NaN where the form holds NA), the conversion's own
time, the bound 3 x float64 call + conversion
with "ok" or "ABOVE" beside it, and the peak memory of one call beyond what
the process held before it (resident size, /proc).
"""
import argparse
import time
import warnings

import numpy as np
import pandas as pd

import korvane.test.signals as signals
from peak_memory import fresh_mappings, peak_extra_bytes

STEP_NS = 10_000  # 10 us between samples


def peak_extra_mb(func):
    """Peak resident memory of one call beyond what was held before it, MB."""
    peak = peak_extra_bytes(func)[1]
    return float("nan") if peak is None else peak / 1e6


def best_of(func, repeat, prepare=None):
    """Best time of func(prepared) over `repeat` runs; `prepare` (untimed)
    makes a new argument for each run."""
    best = float("inf")
    for _ in range(repeat):
        argument = prepare() if prepare else None
        start = time.perf_counter()
        func(argument)
        best = min(best, time.perf_counter() - start)
        del argument
    return best


def report(name, form_time, base_time, conversion_time, memory_mb):
    bound = 3 * base_time + conversion_time
    verdict = "ok" if form_time <= bound else "ABOVE"
    print("  {:<34} {:8.3f} s  x{:7.1f}  conversion {:7.3f} s  bound {:7.3f} s {:<5}  peak {:7.0f} MB".format(
        name, form_time, form_time / base_time, conversion_time, bound, verdict, memory_mb))


def time_index(n):
    return pd.to_timedelta(np.arange(n, dtype=np.int64) * STEP_NS, unit="ns")


def bench_time_indexes(n, repeat):
    rng = np.random.default_rng(1)
    samples = 1.0 + rng.normal(0, 0.002, n)
    spans = time_index(n)
    band = (0.99, 1.01)
    base = pd.Series(samples, index=spans, name="Vout")
    signals.is_constant(base, band)  # the index's facts are known from here on
    base_time = best_of(lambda _: signals.is_constant(base, band), repeat)
    base_memory = peak_extra_mb(lambda: signals.is_constant(base, band))
    print("\nTime index forms, {:,} samples: is_constant; float64 over a TimedeltaIndex {:.3f} s, peak {:.0f} MB"
          .format(n, base_time, base_memory))

    forms = [
        ("categories", lambda: pd.CategoricalIndex(spans), lambda index: pd.TimedeltaIndex(index), repeat),
        # Objects of time spans take seconds to make: fewer runs.
        ("objects", lambda: pd.Index(list(spans), dtype=object), lambda index: pd.to_timedelta(index),
         max(1, repeat // 3)),
    ]
    for name, make_index, convert, runs in forms:
        def fresh():
            return pd.Series(samples, index=make_index(), name="Vout")

        conversion_time = best_of(convert, runs, make_index)
        held = fresh()
        form_time = best_of(lambda signal: signals.is_constant(signal, band), runs, fresh)
        new_one = fresh()
        report(name + ", a new index", form_time, base_time, conversion_time,
               peak_extra_mb(lambda: signals.is_constant(new_one, band)))
        del new_one
        signals.is_constant(held, band)
        again = best_of(lambda _: signals.is_constant(held, band), repeat)
        report(name + ", the same index again", again, base_time, 0.0,
               peak_extra_mb(lambda: signals.is_constant(held, band)))


def bench_sample_forms(n, repeat):
    rng = np.random.default_rng(2)
    values = 1.0 + rng.normal(0, 0.002, n)
    spans = time_index(n)
    band = (0.99, 1.01)
    print("\nSample forms, {:,} samples: is_constant, each against float64 samples of the same values (NaN for NA)"
          .format(n))

    def with_na(series):
        series = series.copy()
        series.iloc[n // 2] = pd.NA
        return series

    bools = pd.Series(values > 1.0, index=spans, name="Vout")
    integers = pd.Series(np.round(values * 1000), index=spans, name="Vout")
    to_float = dict(dtype=np.float64, na_value=np.nan)
    forms = [
        ("numpy bool", bools, lambda s: s.to_numpy(dtype=np.float64)),
        ("nullable boolean", bools.astype("boolean"), lambda s: s.to_numpy(dtype=bool)),
        ("nullable boolean with NA", with_na(bools.astype("boolean")), lambda s: s.to_numpy(**to_float)),
        ("Int64 with NA", with_na(integers.astype("Int64")), lambda s: s.to_numpy(**to_float)),
        ("Float64 with NA", with_na(pd.Series(values, index=spans, name="Vout").astype("Float64")),
         lambda s: s.to_numpy(**to_float)),
        ("float objects", pd.Series(values, index=spans, name="Vout").astype(object),
         lambda s: s.to_numpy(dtype=np.float64)),
    ]
    for name, signal, convert in forms:
        band_of = (990, 1010) if name.startswith("Int64") else band
        plain = pd.Series(signal.to_numpy(**to_float), index=spans, name="Vout")
        signals.is_constant(plain, band_of)
        base_time = best_of(lambda _: signals.is_constant(plain, band_of), repeat)
        conversion_time = best_of(lambda _: convert(signal), repeat)
        form_time = best_of(lambda _: signals.is_constant(signal, band_of), repeat)
        report(name, form_time, base_time, conversion_time,
               peak_extra_mb(lambda: signals.is_constant(signal, band_of)))
        print("  {:<34} {:8.3f} s  float64, peak {:.0f} MB".format(
            "", base_time, peak_extra_mb(lambda: signals.is_constant(plain, band_of))))
    del forms


def bench_searches(n, repeat):
    rng = np.random.default_rng(3)
    values = rng.normal(0, 1, n)
    spans = time_index(n)
    searches = [
        ("find_all", lambda s: signals.find_all(s, "above", 0.5, "below")),
        ("find_edges", lambda s: signals.find_edges(s, 0.5, rising=True, falling=True)),
    ]
    print("\nSearches, {:,} samples, each against float64 samples of the same values (NaN for NA)".format(n))

    def with_na(series):
        series = series.copy()
        series.iloc[::1000] = pd.NA
        return series

    forms = [
        ("Float64 with NA", with_na(pd.Series(values, index=spans, name="Vout").astype("Float64"))),
        ("Int64 with NA", with_na(pd.Series(np.round(values * 10), index=spans, name="Vout").astype("Int64"))),
        ("nullable boolean with NA", with_na(pd.Series(values > 0.5, index=spans, name="Vout").astype("boolean"))),
    ]
    for search_name, search in searches:
        for name, signal in forms:
            plain = pd.Series(signal.to_numpy(dtype=np.float64, na_value=np.nan), index=spans, name="Vout")
            search(plain)
            base_time = best_of(lambda _: search(plain), repeat)
            conversion_time = best_of(lambda _: signal.to_numpy(dtype=np.float64, na_value=np.nan), repeat)
            form_time = best_of(lambda _: search(signal), repeat)
            report("{}, {}".format(search_name, name), form_time, base_time, conversion_time,
                   peak_extra_mb(lambda: search(signal)))
            print("  {:<34} {:8.4f} s  float64, peak {:.0f} MB".format(
                "", base_time, peak_extra_mb(lambda: search(plain))))


def sample_forms(values, spans):
    """Every form pandas holds samples in, made of `values` (whole numbers
    for the integer forms)."""
    from decimal import Decimal
    from fractions import Fraction

    whole = np.round(values * 1000)
    forms = [
        ("float32", values.astype(np.float32)),
        ("float16", values.astype(np.float16)),
        ("long double", values.astype(np.longdouble)),
        ("int64", whole.astype(np.int64)),
        ("Int64", pd.array(whole.astype(np.int64), dtype="Int64")),
        ("Float64", pd.array(values, dtype="Float64")),
        ("categorical", pd.Categorical(np.round(values, 1))),
        ("sparse", pd.arrays.SparseArray(np.where(np.abs(values) < 1, 0.0, values))),
        ("float objects", values.astype(object)),
        ("int objects", whole.astype(np.int64).astype(object)),
        ("Decimal objects", np.array([Decimal(repr(round(float(v), 4))) for v in values], dtype=object)),
        ("Fraction objects", np.array([Fraction(float(v)) for v in values], dtype=object)),
    ]
    try:
        import pyarrow as pa
    except ImportError:
        return forms
    forms += [
        ("Arrow double", pd.array(values, dtype="double[pyarrow]")),
        ("Arrow int64", pd.array(whole.astype(np.int64), dtype="int64[pyarrow]")),
        ("Arrow decimal", pd.array([Decimal(repr(round(float(v), 4))) for v in values],
                                   dtype=pd.ArrowDtype(pa.decimal128(12, 4)))),
    ]
    return forms


def bench_every_form(n, repeat):
    rng = np.random.default_rng(4)
    values = rng.normal(0, 1, n)
    spans = time_index(n)
    calls = [
        ("find_all", lambda s, level: signals.find_all(s, "above", level, "below")),
        ("find_edges", lambda s, level: signals.find_edges(s, level, rising=True, falling=True)),
        ("is_constant", lambda s, level: signals.is_constant(s, (-5 * level, 5 * level))),
    ]
    print("\nEvery sample form, {:,} samples, each against float64 samples of the same numbers; the conversion is "
          "to_numpy(float64)".format(n))
    for name, held_values in sample_forms(values, spans):
        held = pd.Series(held_values, index=spans, name="Vout")
        plain = pd.Series(held.to_numpy(dtype=np.float64, na_value=np.nan), index=spans, name="Vout")
        level = 500.0 if name.startswith(("int", "Int", "Arrow int")) else 0.5
        conversion_time = best_of(lambda _: held.to_numpy(dtype=np.float64, na_value=np.nan), repeat)
        for call_name, call in calls:
            call(plain, level)
            base_time = best_of(lambda _: call(plain, level), repeat)
            form_time = best_of(lambda _: call(held, level), repeat)
            report("{}, {}".format(call_name, name), form_time, base_time, conversion_time,
                   peak_extra_mb(lambda: call(held, level)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=3_000_000)
    parser.add_argument("--large", type=int, default=10_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--forms-only", action="store_true", help="only the table of every sample form")
    options = parser.parse_args()
    fresh_mappings()
    warnings.simplefilter("error")  # a conversion that warns is a fault
    if options.forms_only:
        bench_every_form(options.samples, options.repeat)
        return
    bench_time_indexes(options.samples, options.repeat)
    bench_sample_forms(options.large, options.repeat)
    bench_searches(options.samples, options.repeat)
    bench_every_form(options.samples, options.repeat)


if __name__ == "__main__":
    main()
