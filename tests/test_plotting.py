"""korvane.utils.plotting: output convention, time-axis labels and figures."""

import io
import math
import os
import random
import time
import types

import attr
import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from matplotlib.collections import PolyCollection
from matplotlib.patches import FancyArrow
from matplotlib.text import Annotation

from korvane.types.durspan import Durspan
from korvane.utils import plotting

# Any warning that a figure function lets through (the figure library's
# included) fails the test, unless the test expects it.
pytestmark = [pytest.mark.filterwarnings("error"), pytest.mark.usefixtures("fresh_pyplot")]

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
MS = 1_000_000  # nanoseconds


def time_index(n, step_ns=MS):
    return pd.to_timedelta(np.arange(n, dtype=np.int64) * step_ns, unit="ns")


def span(ns):
    return Durspan(int(ns), unit="ns")


def visible_tick_texts(ax):
    """(position, text) of the x ticks inside the view, after a draw."""
    ax.figure.canvas.draw()
    low, high = sorted(ax.get_xlim())
    return [
        (tick.get_loc(), tick.label1.get_text())
        for tick in ax.xaxis.get_major_ticks()
        if low <= tick.get_loc() <= high
    ]


def assert_time_axis(ax):
    """Tick texts are time-span texts of their own positions, rotated 45 degrees."""
    pairs = visible_tick_texts(ax)
    assert len(pairs) >= 3
    for position, text in pairs:
        assert text == str(Durspan(position, unit="ns"))
    assert all(label.get_rotation() == 45 for label in ax.get_xticklabels())


# ---------------------------------------------------------------------------
# The module


def test_loading_changes_no_settings_and_imports_peakutils_on_first_read():
    import subprocess
    import sys

    code = (
        "import sys\n"
        "import matplotlib, matplotlib.pyplot as plt\n"
        "before = dict(matplotlib.rcParams)\n"
        "import korvane.utils.plotting as plotting\n"
        "assert dict(matplotlib.rcParams) == before\n"
        "assert plt.get_fignums() == []\n"
        "assert 'peakutils' not in sys.modules and 'scipy' not in sys.modules\n"
        "assert 'peakutils' in dir(plotting) and 'peakutils' not in vars(plotting)\n"
        "import peakutils\n"
        "assert plotting.peakutils is peakutils and vars(plotting)['peakutils'] is peakutils\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120,
                   env={**os.environ, "MPLBACKEND": "agg"})


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: plotting.td_labels(), id="td_labels-none"),
        pytest.param(lambda: plotting.df_plot(), id="df_plot-none"),
        pytest.param(lambda: plotting.capture_plot({}, None, None, None), id="capture_plot-four"),
        pytest.param(lambda: plotting.plot_phasors([], bogus=1), id="plot_phasors-unknown-keyword"),
    ],
)
def test_wrong_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_functions_take_keywords_and_document_their_results(shown):
    shown()
    assert plotting.capture_plot(capture={}, dest="memory", dir=None) == []
    assert plotting.td_labels(x=[0]) == ["0s"]
    for name in ("df_plot", "stepinfo_plot", "capture_plot", "harmonic_plot", "td_labels",
                 "plot_phasors"):
        doc = getattr(plotting, name).__doc__
        assert "Returns" in doc and "Parameters" in doc


# ---------------------------------------------------------------------------
# td_labels


@pytest.mark.parametrize(
    "positions, texts",
    [
        pytest.param([], [], id="empty"),
        pytest.param([0.0], ["0s"], id="zero"),
        pytest.param([1500000000.0], ["1s 500ms"], id="one-and-a-half-seconds"),
        pytest.param([-1500000000.0], ["-1s 500ms"], id="negative"),
        pytest.param((2e8, 4e8), ["200ms", "400ms"], id="tuple"),
        pytest.param((t for t in [60e9, 90 * 60e9]), ["1min", "1h 30min"], id="generator"),
        pytest.param(np.array([-1.0, 86405e9]), ["-1ns", "1d 5s"], id="numpy-array"),
        pytest.param([1.7, -1.7, 0.4], ["1ns", "-1ns", "0s"], id="fractions-truncate"),
        pytest.param([1, 2**63 - 1, -(2**63) + 1], ["1ns", "+inf", "-inf"], id="ints-and-ends"),
        pytest.param([np.int64(3), np.float32(2e6)], ["3ns", "2ms"], id="numpy-scalars"),
    ],
)
def test_td_labels_gives_compact_time_span_texts(positions, texts):
    labels = plotting.td_labels(positions)
    assert labels == texts
    assert all(type(label) is str for label in labels)


def test_td_labels_consumes_a_generator_once():
    gen = (t * 1e9 for t in range(3))
    assert plotting.td_labels(gen) == ["0s", "1s", "2s"]
    assert list(gen) == []


def reference_labels(positions):
    return [str(Durspan(t, unit="ns")) for t in positions]


def test_td_labels_agrees_with_the_time_span_text():
    rng = random.Random(20240611)
    positions = [0.0, -0.0, 0.5, -0.5, 9.2e18, -9.2e18, 9223372036854774784.0, 2**62, -(2**62)]
    positions += [rng.uniform(-1e12, 1e12) for _ in range(2000)]
    positions += [rng.uniform(-1, 1) * 10 ** rng.uniform(0, 18.9) for _ in range(2000)]
    positions += [rng.randrange(-(2**63) + 1, 2**63) for _ in range(500)]
    assert plotting.td_labels(positions) == reference_labels(positions)


@pytest.mark.parametrize("position", [float("nan"), np.nan, -(2**63), None],
                         ids=["nan", "np-nan", "int64-min", "none"])
def test_td_labels_not_a_time(position):
    assert plotting.td_labels([position]) == reference_labels([position])


@pytest.mark.parametrize(
    "position", [float("inf"), 9.3e18, 2**63, "abc", object()],
    ids=["inf", "beyond-range", "int-beyond-range", "text", "object"],
)
def test_td_labels_raises_the_time_spans_own_error(position):
    with pytest.raises(Exception) as expected:
        Durspan(position, unit="ns")
    with pytest.raises(type(expected.value)):
        plotting.td_labels([0.0, position])


def test_td_labels_looks_up_td_and_str_when_it_runs(monkeypatch):
    calls = []

    def fake_td(value, unit):
        calls.append((value, unit))
        return Durspan(value, unit=unit, alias="t")

    monkeypatch.setattr(plotting, "td", fake_td)
    assert plotting.td_labels([1e9]) == ["t [1s]"]
    assert calls == [(1e9, "ns")]
    monkeypatch.setattr(plotting, "str", lambda obj: "S")
    assert plotting.td_labels([1e9, 2e9]) == ["S", "S"]


def test_td_labels_follows_a_changed_time_span_text(monkeypatch):
    monkeypatch.setattr(pd.Timedelta, "__str__", lambda self: "span of {}".format(self.value))
    assert plotting.td_labels([1.5e9, 7]) == ["span of 1500000000", "span of 7"]


# ---------------------------------------------------------------------------
# Output convention (df_plot, stepinfo_plot, capture_plot)


@pytest.fixture
def step_signal():
    """An underdamped step from 0 to 1 at 100 ms with a small ripple, 1 ms samples."""
    index = time_index(600)
    t = index.total_seconds().values
    zeta, wn = 0.4, 60.0
    wd = wn * math.sqrt(1 - zeta**2)
    rise = 1 - np.exp(-zeta * wn * (t - 0.1)) / math.sqrt(1 - zeta**2) * np.sin(
        wd * (t - 0.1) + math.acos(zeta)
    )
    values = np.where(t < 0.1, 0.0, rise + 0.004 * np.sin(2 * np.pi * 200 * t))
    return pd.Series(values, index=index, name="Vout")


STEPINFO_FIELDS = (
    "signal evaluate_from_time initial_value final_value rise_start rise_end rise_time "
    "rise_time_thresholds rise_time_thresholds_abs settling_time settling_time_threshold "
    "settling_time_thresholds_abs overshoot overshoot_abs undershoot undershoot_abs peak "
    "peak_time low_peak low_peak_time ss_duration ss_average ss_ripple_abs ss_ripple_high "
    "ss_ripple_high_time ss_ripple_low ss_ripple_low_time"
).split()

StepInfo = attr.make_class("StepInfo", STEPINFO_FIELDS)


def measure(signal, evaluate_from=0, window=(400, 599)):
    """A StepInfo of `signal` (positions are sample numbers), as stepinfo would fill it."""
    y = signal.values
    ns = signal.index.asi8
    initial, final = y[evaluate_from], y[-1]
    rng = final - initial
    level = (y - initial) / rng
    rise_start = evaluate_from + int(np.argmax(level[evaluate_from:] >= 0.1))
    rise_end = evaluate_from + int(np.argmax(level[evaluate_from:] >= 0.9))
    band = (final + 0.02 * abs(rng), final - 0.02 * abs(rng))
    outside = np.nonzero((y < min(band)) | (y > max(band)))[0]
    settled = outside[-1] + 1
    peak, low_peak = int(np.argmax(y)), int(np.argmin(y))
    w0, w1 = window
    high = w0 + int(np.argmax(y[w0 : w1 + 1]))
    low = w0 + int(np.argmin(y[w0 : w1 + 1]))
    values = dict.fromkeys(STEPINFO_FIELDS)
    values.update(
        signal=signal, evaluate_from_time=span(ns[evaluate_from]), initial_value=initial,
        final_value=final, rise_start=span(ns[rise_start]), rise_end=span(ns[rise_end]),
        settling_time=span(ns[settled] - ns[evaluate_from]), settling_time_thresholds_abs=band,
        peak=y[peak], peak_time=span(ns[peak]), low_peak=y[low_peak],
        low_peak_time=span(ns[low_peak]), ss_duration=(span(ns[w0]), span(ns[w1])),
        ss_ripple_high=y[high], ss_ripple_high_time=span(ns[high]), ss_ripple_low=y[low],
        ss_ripple_low_time=span(ns[low]),
    )
    return StepInfo(**values)


def run_df_plot(step_signal, **kw):
    return plotting.df_plot(step_signal, **kw)


def run_stepinfo_plot(step_signal, **kw):
    return plotting.stepinfo_plot(measure(step_signal), **kw)


def run_capture_plot(step_signal, **kw):
    files = plotting.capture_plot({"Vout": step_signal}, **kw)
    assert isinstance(files, list)
    return files[0] if files else None


CONVENTION = [
    pytest.param(run_df_plot, "df_plot", "Plot to file but no directory was provided.", id="df_plot"),
    pytest.param(run_stepinfo_plot, "signal_stepinfo", "Plot to file but no directory was provided.",
                 id="stepinfo_plot"),
    pytest.param(run_capture_plot, "Vout", "Capture plot to file but no directory was provided.",
                 id="capture_plot"),
]


@pytest.mark.parametrize("draw, plot_name, no_dir_text", CONVENTION)
def test_memory_gives_a_named_png_buffer_and_ignores_dir(draw, plot_name, no_dir_text, tmp_path,
                                                         step_signal):
    missing = tmp_path / "not" / "there"
    buffer = draw(step_signal, dest="memory", dir=str(missing))
    assert isinstance(buffer, io.BytesIO)
    assert buffer.name == plot_name
    assert buffer.tell() == len(buffer.getvalue()) > 1000
    assert buffer.getvalue().startswith(PNG_MAGIC)
    assert not missing.exists()
    assert plt.gcf().axes == []  # saved, then cleared


@pytest.mark.parametrize("draw, plot_name, no_dir_text", CONVENTION)
def test_file_without_directory_raises_before_drawing(draw, plot_name, no_dir_text, step_signal):
    with pytest.raises(Exception) as raised:
        draw(step_signal, dest="file", dir=None)
    assert type(raised.value) is Exception
    assert raised.value.args == (no_dir_text,)
    assert plt.get_fignums() == []  # nothing drawn, no figure made


@pytest.mark.parametrize("draw, plot_name, no_dir_text", CONVENTION)
def test_file_into_a_missing_directory_warns_once_and_creates_it(draw, plot_name, no_dir_text,
                                                                  tmp_path, step_signal):
    target = tmp_path / "deep" / "er" / "plots"
    before = int(time.time() * 1000)
    with pytest.warns(UserWarning) as record:
        path = draw(step_signal, dest="file", dir=str(target))
    after = int(time.time() * 1000)
    assert [str(w.message) for w in record] == [
        "Capture plot to file but directory does not exist. Creating it."
    ]
    assert os.path.dirname(path) == str(target)
    stamp, name = os.path.basename(path).split("_", 1)
    assert name == plot_name + ".png"
    assert before <= int(stamp) <= after
    with open(path, "rb") as png:
        assert png.read(8) == PNG_MAGIC
    assert os.listdir(target) == [os.path.basename(path)]


@pytest.mark.parametrize("draw, plot_name, no_dir_text", CONVENTION)
def test_file_into_an_existing_directory_does_not_warn(draw, plot_name, no_dir_text, tmp_path,
                                                       step_signal):
    path = draw(step_signal, dest="file", dir=str(tmp_path))  # any warning fails the test
    assert os.path.isfile(path) and path.startswith(str(tmp_path))


@pytest.mark.parametrize("dest", [None, "png", "MEMORY", "File"])
@pytest.mark.parametrize("draw, plot_name, no_dir_text", CONVENTION)
def test_any_other_dest_shows_the_figure(draw, plot_name, no_dir_text, dest, shown, step_signal):
    recorder = shown(lambda fig: len(fig.axes[0].lines))
    assert draw(step_signal, dest=dest, dir=None) is None
    assert len(recorder.seen) == 1 and recorder.seen[0] >= 1


def test_dest_is_compared_by_equality(shown, step_signal):
    class MemoryLike:
        def __eq__(self, other):
            return other == "memory"

    buffer = plotting.df_plot(step_signal, dest=MemoryLike())
    assert buffer.name == "df_plot"


def test_time_stamp_is_taken_before_drawing(monkeypatch, tmp_path, step_signal):
    events = []
    fake_time = types.SimpleNamespace(time=lambda: events.append("time") or 1700000000.1239)
    monkeypatch.setattr(plotting, "time", fake_time)
    real_subplots = plt.subplots
    monkeypatch.setattr(plt, "subplots", lambda *a, **k: events.append("draw") or real_subplots(*a, **k))
    path = plotting.df_plot(step_signal, dest="file", dir=str(tmp_path))
    assert events == ["time", "draw"]
    assert os.path.basename(path) == "1700000000123_df_plot.png"


def test_an_error_of_makedirs_propagates(tmp_path, step_signal):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.warns(UserWarning):
        with pytest.raises(OSError):
            plotting.df_plot(step_signal, dest="file", dir=str(blocker / "sub"))


# ---------------------------------------------------------------------------
# df_plot


@pytest.fixture
def three_phase():
    index = time_index(400)
    t = index.total_seconds().values
    return pd.DataFrame(
        {"Ia": np.sin(100 * t), "Ib": np.sin(100 * t - 2.09), "Ic": np.sin(100 * t + 2.09)},
        index=index,
    )


def test_df_plot_one_series_alone(shown, step_signal):
    recorder = shown()
    assert plotting.df_plot(step_signal, dest=None) is None
    (fig,) = recorder.seen
    assert fig is plt.gcf()
    (ax,) = fig.axes
    (line,) = ax.lines
    assert line.get_label() == "Vout"
    # x data are seconds as floats, so the plain tick labels read seconds
    assert line.get_xdata()[150] == pytest.approx(0.15)
    assert ax.get_legend()._loc == 1  # upper right
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["Vout"]
    assert fig.get_figheight() == pytest.approx(2.4)
    assert ax.xaxis.get_gridlines()[0].get_visible()
    fig.canvas.draw()
    texts = [t.get_text() for t in ax.get_xticklabels() if t.get_text()]
    assert texts and all("s" not in text for text in texts)
    assert ax.get_lines()  # not cleared after showing


def test_df_plot_dataframe_draws_one_line_per_column(shown, three_phase):
    recorder = shown()
    plotting.df_plot(three_phase, dest=None)
    (ax,) = recorder.seen[0].axes
    assert [line.get_label() for line in ax.lines] == ["Ia", "Ib", "Ic"]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["Ia", "Ib", "Ic"]
    np.testing.assert_allclose(ax.lines[1].get_ydata(), three_phase["Ib"].values)


def test_df_plot_list_stacks_subplots_sharing_x(shown, step_signal, three_phase):
    recorder = shown()
    plotting.df_plot([step_signal, three_phase], dest=None)
    fig = recorder.seen[0]
    top, bottom = fig.axes
    assert len(top.lines) == 1 and len(bottom.lines) == 3
    assert top.get_shared_x_axes().joined(top, bottom)
    assert fig.get_figheight() == pytest.approx(4.8)


def test_df_plot_opens_a_new_figure_each_call(step_signal):
    plt.plot([1, 2])
    earlier = plt.gcf()
    plotting.df_plot(step_signal)
    assert plt.gcf() is not earlier
    assert len(earlier.axes[0].lines) == 1


def test_df_plot_default_is_a_buffer_and_clears_the_figure(step_signal):
    buffer = plotting.df_plot(step_signal)
    assert buffer.name == "df_plot" and buffer.getvalue().startswith(PNG_MAGIC)
    assert plt.gcf().axes == []


@pytest.mark.parametrize(
    "items, error",
    [
        pytest.param(lambda s: (s, s), AttributeError, id="tuple-is-one-item"),
        pytest.param(lambda s: [s.reset_index(drop=True)], AttributeError, id="index-not-time"),
        pytest.param(lambda s: [], ValueError, id="empty-list"),
    ],
)
def test_df_plot_bad_items_raise(items, error, step_signal):
    with pytest.raises(error):
        plotting.df_plot(items(step_signal))


# ---------------------------------------------------------------------------
# capture_plot


def capture_state(fig):
    ax = fig.axes[0]
    return {
        "lines": [(line.get_label(), len(line.get_xdata())) for line in ax.lines],
        "title": (ax.get_title(), ax.title.get_fontsize()),
        "legend": ax.get_legend(),
        "grid": ax.xaxis.get_gridlines()[0].get_visible(),
        "margins": ax.margins(),
        "ticks": visible_tick_texts(ax),
        "rotations": {label.get_rotation() for label in ax.get_xticklabels()},
    }


def test_capture_plot_shows_each_signal_on_its_own_figure(shown, step_signal):
    recorder = shown(capture_state)
    other = (step_signal * 2).rename("Iout")
    assert plotting.capture_plot({"Vout": step_signal, "Iout": other}) == []
    first, second = recorder.seen
    assert first["lines"] == [("Vout", 600)] and second["lines"] == [("Iout", 600)]
    assert first["title"] == ("Vout", 7) and second["title"] == ("Iout", 7)
    assert first["legend"] is None
    assert first["grid"] and first["margins"] == (0.1, 0.1)
    assert first["rotations"] == {45}
    assert ("0s", "0s") in {(text, str(Durspan(pos, unit="ns"))) for pos, text in first["ticks"]}
    for position, text in first["ticks"]:
        assert text == str(Durspan(position, unit="ns"))
    assert plt.gcf().axes == []  # cleared after showing


@pytest.mark.parametrize("unit", ["ms", "us"])
def test_capture_plot_counts_a_coarse_time_index_in_nanoseconds(shown, step_signal, unit):
    recorder = shown(lambda fig: fig.axes[0].lines[0].get_xdata())
    coarse = step_signal.set_axis(step_signal.index.as_unit(unit))
    plotting.capture_plot({"Vout": coarse})
    (x,) = recorder.seen
    assert np.array_equal(np.asarray(x, dtype="m8[ns]"), step_signal.index.values)


def test_capture_plot_memory_names_buffers_after_the_signal_objects(step_signal):
    class Name:
        def __str__(self):
            return "Vout"

    key = Name()  # any name object: it becomes the buffer's name
    files = plotting.capture_plot({key: step_signal, "B": step_signal}, dest="memory")
    assert [f.name for f in files] == [key, "B"]
    assert files[0].name is key
    assert all(f.getvalue().startswith(PNG_MAGIC) for f in files)
    assert plt.gcf().axes == []


def test_capture_plot_files_in_signal_order(tmp_path, step_signal):
    paths = plotting.capture_plot({"b": step_signal, "a": step_signal}, dest="file", dir=str(tmp_path))
    assert [os.path.basename(p).split("_", 1)[1] for p in paths] == ["b.png", "a.png"]
    assert all(os.path.isfile(p) for p in paths)


def test_capture_plot_empty_capture(tmp_path):
    missing = tmp_path / "missing"
    assert plotting.capture_plot({}, dest="file", dir=None) == []
    assert plotting.capture_plot([], dest="file", dir=str(missing)) == []
    assert not missing.exists()


def test_capture_plot_draws_over_what_the_figure_held(shown, step_signal):
    recorder = shown(lambda fig: [line.get_label() for line in fig.axes[0].lines])
    plt.plot([0, 1], label="left over")
    plotting.capture_plot({"Vout": step_signal})
    assert recorder.seen == [["left over", "Vout"]]


def test_capture_plot_error_keeps_earlier_files_and_the_partial_figure(tmp_path, step_signal):
    class Capture:
        def __iter__(self):
            return iter(["good", "bad"])

        def __getitem__(self, name):
            if name == "bad":
                raise KeyError(name)
            return step_signal

    with pytest.raises(KeyError):
        plotting.capture_plot(Capture(), dest="file", dir=str(tmp_path))
    assert [p.name.split("_", 1)[1] for p in tmp_path.iterdir()] == ["good.png"]


def test_time_axis_texts_follow_their_positions_after_zoom(step_signal, monkeypatch):
    kept = {}

    def keep(*args, **kwargs):
        ax = plt.gcf().axes[0]
        ax.set_xlim(100 * MS, 160 * MS)
        kept["ticks"] = visible_tick_texts(ax)

    monkeypatch.setattr(plt, "show", keep)
    plotting.capture_plot({"Vout": step_signal})
    assert kept["ticks"], "zooming in must keep ticks with texts"
    for position, text in kept["ticks"]:
        assert text == str(Durspan(position, unit="ns"))


# ---------------------------------------------------------------------------
# stepinfo_plot


def stepinfo_state(fig):
    ax = fig.axes[0]
    return {
        "ax": ax,
        "lines": list(ax.lines),
        "spans": [c for c in ax.collections if isinstance(c, PolyCollection)],
        "labels": {t.get_text(): t for t in ax.texts if not isinstance(t, Annotation)},
        "arrows": [t for t in ax.texts if isinstance(t, Annotation)],
        "xlim": ax.get_xlim(),
        "ylim": ax.get_ylim(),
    }


@pytest.fixture
def rising(step_signal):
    return measure(step_signal)


def test_stepinfo_plot_draws_the_annotated_step(shown, rising, step_signal):
    recorder = shown(stepinfo_state)
    assert plotting.stepinfo_plot(rising) is None
    state = recorder.seen[0]
    ax = state["ax"]
    assert ax.get_title() == "Step Info" and ax.title.get_fontsize() == 7

    invisible, visible = [line for line in state["lines"] if line.get_label() == "signal"]
    assert invisible.get_alpha() == 0.0 and visible.get_alpha() is None
    assert matplotlib.colors.same_color(visible.get_color(), "b")
    assert state["lines"].index(invisible) == 0

    assert [matplotlib.colors.to_hex(s.get_facecolor()[0], keep_alpha=False) for s in state["spans"]] == [
        "#008000", "#bfbf00", "#000000"]
    assert all(s.get_alpha() == 0.2 for s in state["spans"])

    assert set(state["labels"]) == {"$ss$", "$t_r$", "$\\Delta_{r}$", "$O_s$", "$U_s$", "$t_s$"}
    for text in state["labels"].values():
        assert matplotlib.colors.same_color(text.get_color(), "r")
        assert text.get_bbox_patch().get_facecolor()[:3] == (1.0, 1.0, 1.0)
    assert state["labels"]["$t_r$"].get_verticalalignment() == "bottom"
    assert state["labels"]["$O_s$"].get_horizontalalignment() == "left"
    assert state["labels"]["$O_s$"].get_position() == (rising.peak_time.value, rising.peak)
    assert state["labels"]["$t_s$"].get_position()[0] == (
        rising.settling_time.value + rising.evaluate_from_time.value)

    assert len(state["arrows"]) == 3  # steady state, rise, ripple
    assert all(a.arrow_patch.get_arrowstyle().__class__.__name__ == "CurveAB" for a in state["arrows"])

    markers = [line for line in state["lines"] if line.get_marker() == "o"]
    assert len(markers) == 7
    assert all(line.get_markersize() == 2 for line in markers)

    first, last = step_signal.index[0].value, step_signal.index[-1].value
    assert state["xlim"] == (first, last * 1.001)
    low, high = step_signal.min(), step_signal.max()
    assert state["ylim"][0] < low and state["ylim"][1] > high
    assert_time_axis(ax)


def test_stepinfo_plot_view_is_the_signals_own(shown, step_signal):
    # a wide settling band and far-off failure values do not widen the view
    record = measure(step_signal)
    record.settling_time_thresholds_abs = (-5.0, 7.0)
    record.peak, record.low_peak = 999999999, -999999999
    recorder = shown(stepinfo_state)
    plotting.stepinfo_plot(record)
    ylim = recorder.seen[0]["ylim"]
    plt.close("all")
    plt.plot(step_signal.index.values, step_signal)
    assert ylim == plt.gca().get_ylim()


def ss_label_height(shown, record):
    recorder = shown(stepinfo_state)
    plotting.stepinfo_plot(record)
    state = recorder.seen[-1]
    plt.close("all")
    bottom, top = state["ylim"]
    return (state["labels"]["$ss$"].get_position()[1] - bottom) / (top - bottom)


@pytest.mark.parametrize(
    "change, share",
    [
        pytest.param({}, 0.03, id="rising"),
        pytest.param({"initial_value": 1.0, "final_value": 0.0}, 0.97, id="falling"),
        pytest.param({"initial_value": 0.5, "final_value": 0.5}, 0.03, id="equal-is-rising"),
        pytest.param({"final_value": float("nan")}, 0.03, id="nan-is-rising"),
    ],
)
def test_stepinfo_plot_steady_state_arrow_side(change, share, shown, rising):
    for name, value in change.items():
        setattr(rising, name, value)
    assert ss_label_height(shown, rising) == pytest.approx(share)


def test_stepinfo_plot_settling_band_edges_in_either_order(shown, rising):
    recorder = shown(lambda fig: fig.axes[0].collections[0].get_paths()[0].get_extents().bounds)
    plotting.stepinfo_plot(rising)
    plt.close("all")
    rising.settling_time_thresholds_abs = rising.settling_time_thresholds_abs[::-1]
    plotting.stepinfo_plot(rising)
    assert recorder.seen[0] == pytest.approx(recorder.seen[1])


def test_stepinfo_plot_failed_measurements_are_drawn_where_stored(shown, step_signal):
    record = measure(step_signal)
    last = span(step_signal.index[-1].value)
    record.rise_start = record.rise_end = last
    record.settling_time = span(step_signal.index[-1].value - step_signal.index[0].value)
    record.peak, record.peak_time = 999999999, last
    record.low_peak, record.low_peak_time = -999999999, last
    record.ss_ripple_high = record.ss_ripple_low = 999999999
    record.ss_ripple_high_time = record.ss_ripple_low_time = last
    recorder = shown(stepinfo_state)
    plotting.stepinfo_plot(record)
    state = recorder.seen[0]
    assert state["labels"]["$t_r$"].get_position() == (last.value, step_signal.iloc[-1])
    assert state["labels"]["$t_s$"].get_position() == (last.value, step_signal.iloc[-1])
    assert state["labels"]["$O_s$"].get_position() == (last.value, 999999999)
    assert state["labels"]["$U_s$"].get_position() == (last.value, -999999999)
    assert state["labels"]["$\\Delta_{r}$"].get_position() == (last.value, 999999999)
    assert state["ylim"][1] < 2  # the far-off levels stay outside the view
    # labels that lie outside the view are hidden, the others stay visible
    hidden = {text for text, label in state["labels"].items() if not label.get_visible()}
    assert hidden == {"$O_s$", "$U_s$", "$\\Delta_{r}$"}


def test_stepinfo_plot_of_a_failed_measurement_saves(step_signal):
    # the far-off levels must neither stretch the saved image nor upset the renderer
    record = measure(step_signal)
    last = span(step_signal.index[-1].value)
    record.peak, record.peak_time = 999999999, last
    record.low_peak, record.low_peak_time = -999999999, last
    record.ss_ripple_high = record.ss_ripple_low = 999999999
    buffer = plotting.stepinfo_plot(record, dest="memory")
    width, height = matplotlib.image.imread(io.BytesIO(buffer.getvalue())).shape[1::-1]
    assert width < 1000 and height < 1000


def test_stepinfo_plot_draws_over_the_current_figure(shown, rising):
    recorder = shown(lambda fig: [line.get_label() for line in fig.axes[0].lines])
    plt.plot([0, 1], label="earlier")
    plotting.stepinfo_plot(rising)
    assert recorder.seen[0][0] == "earlier"


@pytest.mark.parametrize(
    "damage, error, drawn",
    [
        pytest.param(lambda r: delattr(r, "peak"), AttributeError, True, id="missing-field"),
        pytest.param(lambda r: setattr(r, "rise_start", span(1)), KeyError, True,
                     id="rise-start-not-a-sample"),
        pytest.param(lambda r: setattr(r, "settling_time", span(1)), KeyError, True,
                     id="settling-not-a-sample"),
        pytest.param(lambda r: setattr(r, "initial_value", None), TypeError, False,
                     id="initial-not-a-number"),
        pytest.param(lambda r: setattr(r, "ss_ripple_high_time", 1.5), AttributeError, True,
                     id="time-without-value"),
        pytest.param(lambda r: setattr(r, "ss_duration", (span(0),)), IndexError, True,
                     id="short-window"),
    ],
)
def test_stepinfo_plot_bad_records_raise_and_leave_no_drawing(damage, error, drawn, rising):
    record = StepInfo(*attr.astuple(rising, recurse=False))
    damage(record)
    plt.plot([0, 1], label="earlier")
    with pytest.raises(error):
        plotting.stepinfo_plot(record)
    # Part-way the figure is cleared; a failure before drawing leaves it be.
    assert [line.get_label() for line in plt.gca().lines] == ([] if drawn else ["earlier"])


def test_stepinfo_plot_time_value_must_be_whole_nanoseconds(rising):
    rising.peak_time = types.SimpleNamespace(value=1.5)
    with pytest.raises(TypeError, match="peak_time.value must be a whole number of nanoseconds"):
        plotting.stepinfo_plot(rising)


# ---------------------------------------------------------------------------
# harmonic_plot


class Spectrum:
    def __init__(self, peaks, n=50, step=10.0):
        self.freqs = np.arange(n) * step
        self.fft = np.zeros(n, dtype=complex)
        for position, amplitude in peaks.items():
            self.fft[position] = amplitude


def harmonic_state(fig):
    ax = fig.axes[0]
    return {
        "title": (ax.get_title(), ax.title.get_fontsize()),
        "stems": [c for c in ax.containers],
        "notes": [(a.get_text(), a.xy, a.xyann, a.get_fontsize(), a.get_bbox_patch())
                  for a in ax.texts if isinstance(a, Annotation)],
    }


def test_harmonic_plot_marks_every_peak(shown):
    recorder = shown(harmonic_state)
    assert plotting.harmonic_plot(Spectrum({5: 100j, 15: -60})) is None
    state = recorder.seen[0]
    default_size = matplotlib.font_manager.FontProperties(
        size=plt.rcParams["axes.titlesize"]).get_size_in_points()
    assert state["title"] == ("Frequency Content", default_size)
    assert type(state["stems"][0]).__name__ == "StemContainer"
    texts = [note[0] for note in state["notes"]]
    assert texts == [
        "Freq: 50.00\nMag: 100.00\nPhase: 90.00\u00b0",
        "Freq: 150.00\nMag: 60.00\nPhase: 180.00\u00b0",
    ]
    assert [note[1] for note in state["notes"]] == [(50.0, 100.0), (150.0, 60.0)]
    assert all(note[2] == (10, -10) and note[3] == 7 for note in state["notes"])
    assert all(note[4].get_facecolor()[:3] == (1.0, 1.0, 1.0) for note in state["notes"])
    assert plt.gcf().axes  # shown figures keep their content


def test_harmonic_plot_without_annotations_still_finds_peaks(shown, monkeypatch):
    calls = []
    real = plotting.peakutils
    monkeypatch.setattr(plotting, "peakutils",
                        types.SimpleNamespace(indexes=lambda y: calls.append(y) or real.indexes(y)))
    recorder = shown(harmonic_state)
    plotting.harmonic_plot(Spectrum({5: 100j}), annotate=False)
    assert recorder.seen[0]["notes"] == []
    assert len(calls) == 1 and calls[0][5] == 100


def test_harmonic_plot_flat_spectrum_has_stems_and_title_only(shown):
    recorder = shown(harmonic_state)
    plotting.harmonic_plot(Spectrum({}))
    assert recorder.seen[0]["notes"] == [] and recorder.seen[0]["stems"]


def test_harmonic_plot_into_a_buffer(shown):
    recorder = shown()
    buffer = io.BytesIO()
    assert plotting.harmonic_plot(Spectrum({5: 3 + 4j}), output=buffer) is None
    assert recorder.seen == []
    assert buffer.name == "Frequency Content"
    assert buffer.getvalue().startswith(PNG_MAGIC)
    assert plt.gcf().axes == []


def test_harmonic_plot_destination_refusing_a_name(tmp_path):
    path = str(tmp_path / "spectrum.png")
    with pytest.raises(AttributeError):
        plotting.harmonic_plot(Spectrum({5: 1j}), output=path)
    assert os.path.isfile(path)  # written first
    assert plt.gcf().axes == []  # and the figure cleared all the same


# ---------------------------------------------------------------------------
# plot_phasors


class Ph:
    """Anything with mag, angle and alias draws as a phasor."""

    def __init__(self, mag, angle, alias):
        self.mag, self.angle, self.alias = mag, angle, alias


class PhSet(tuple):
    def __new__(cls, items, text, **views):
        self = super().__new__(cls, items)
        self.text = text
        self.__dict__.update(views)
        return self

    def __str__(self):
        return self.text


def abc(scale=230.9, text="grid"):
    return PhSet([Ph(scale, 0, "A"), Ph(scale, -120, "B"), Ph(scale, 120, "C")], text)


def phasor_state(fig):
    ax = fig.axes[0]
    return {
        "arrows": [p for p in ax.patches if isinstance(p, FancyArrow)],
        "labels": [(t.get_text(), t.xy) for t in ax.texts],
        "title": (ax.get_title(), ax.title.get_fontsize()),
        "aspect": ax.get_aspect(),
        "grid": ax.xaxis.get_gridlines()[0].get_visible(),
        "lines": ax.lines[:],
    }


def test_plot_phasors_one_set(shown):
    recorder = shown(phasor_state)
    assert plotting.plot_phasors(abc(), plot=True) is None
    state = recorder.seen[0]
    arrows = state["arrows"]
    assert len(arrows) == 3
    assert all(a.get_fill() and a.get_linewidth() == 0 and a.zorder == 5 for a in arrows)
    assert all(a._width == pytest.approx(1610 / 277) for a in arrows)
    assert state["title"] == ("grid", 7)
    assert state["aspect"] == 1.0 and state["grid"]
    assert [text for text, _ in state["labels"]] == ["A", "B", "C"]
    assert all(line.get_alpha() == 0 for line in state["lines"])
    assert len(state["lines"]) == 6
    assert plt.gcf().axes == []  # cleared after showing


def test_plot_phasors_arrow_tip_and_label_position(shown):
    recorder = shown(phasor_state)
    plotting.plot_phasors(PhSet([Ph(10, 90, "up")], "one"), plot=True)
    state = recorder.seen[0]
    to_tip, mirror = state["lines"]
    np.testing.assert_allclose(to_tip.get_xydata(), [[0, 0], [0, 10]], atol=1e-12)
    np.testing.assert_allclose(mirror.get_xydata(), [[0, 0], [0, -10]], atol=1e-12)
    ((text, xy),) = state["labels"]
    assert text == "up"
    assert xy == pytest.approx((10 * math.cos(math.radians(97)), 10 * math.sin(math.radians(97))))
    assert state["arrows"][0]._width == pytest.approx(70 / 277)


def test_plot_phasors_earlier_set_is_drawn_light_beneath(shown):
    recorder = shown(phasor_state)
    plotting.plot_phasors(abc(text="after"), abc(277.13, text="before"), plot=True)
    state = recorder.seen[0]
    light, normal = state["arrows"][:3], state["arrows"][3:]
    assert all(not a.get_fill() and a.get_linewidth() == 1 and a.get_linestyle() == "--"
               for a in light)
    assert all(a.get_fill() and a.get_linewidth() == 0 for a in normal)
    assert all(a._width == pytest.approx(7.0) for a in state["arrows"])  # shared scale 277
    assert state["title"] == ("before\nafter", 7)


@pytest.mark.parametrize(
    "view, title",
    [("abc", "set"), ("neg_seq", "negative"), ("pos_seq", "positive"), ("zero_seq", "zero"),
     ("other", "set")],
)
def test_plot_phasors_view_selects_the_sets(view, title, shown):
    def three_phase(name, before=False):
        suffix = " before" if before else ""
        return PhSet(
            [Ph(1, 0, "A"), Ph(1, 120, "B"), Ph(1, 240, "C")], "set" + suffix,
            pos_seq=PhSet([Ph(2, 0, "p")], "positive" + suffix),
            neg_seq=PhSet([Ph(3, 0, "n")], "negative" + suffix),
            zero_seq=PhSet([Ph(4, 0, "z")], "zero" + suffix),
        )

    recorder = shown(phasor_state)
    plotting.plot_phasors(three_phase("x"), three_phase("x", before=True), type=view, plot=True)
    state = recorder.seen[0]
    assert state["title"][0] == "{} before\n{}".format(title, title)


def test_plot_phasors_below_one_unit_draws_zero_width(shown):
    recorder = shown(phasor_state)
    plotting.plot_phasors(abc(0.98), abc(0.5), plot=True)
    arrows = recorder.seen[0]["arrows"]
    assert all(a._width == 0.0 for a in arrows)
    assert [t for t, _ in recorder.seen[0]["labels"]] == ["A", "B", "C"] * 2


def test_plot_phasors_empty_and_one_shot_sets(shown):
    recorder = shown(phasor_state)
    plotting.plot_phasors(PhSet([], "empty"), plot=True)
    state = recorder.seen[0]
    assert state["arrows"] == [] and state["title"] == ("empty", 7) and state["aspect"] == 1.0
    plotting.plot_phasors((Ph(300, 0, "gone") for _ in range(1)), abc(), plot=True)
    # counted for the scale, but the second walk finds nothing to draw
    second = recorder.seen[1]
    assert len(second["arrows"]) == 3
    assert all(a._width == pytest.approx(7 * 300 / 277) for a in second["arrows"])


def test_plot_phasors_shows_then_saves_then_clears(monkeypatch):
    events = []
    monkeypatch.setattr(plt, "show", lambda: events.append("show"))
    real_savefig, real_clf = plt.savefig, plt.clf
    monkeypatch.setattr(plt, "savefig", lambda *a, **k: events.append(("savefig", k)) or real_savefig(*a, **k))
    monkeypatch.setattr(plt, "clf", lambda: events.append("clf") or real_clf())
    buffer = io.BytesIO()
    plotting.plot_phasors(abc(), output=buffer, plot=True)
    assert events == ["show", ("savefig", {}), "clf"]
    assert buffer.getvalue().startswith(PNG_MAGIC)
    events.clear()
    plotting.plot_phasors(abc())
    assert events == ["clf"]


@pytest.mark.parametrize(
    "mag, error",
    [(float("nan"), ValueError), (float("inf"), OverflowError), (2.0**63, OverflowError),
     (2**64, OverflowError), (1j, TypeError), ("big", TypeError)],
    ids=["nan", "inf", "two-to-63", "huge-int", "complex", "text"],
)
def test_plot_phasors_unusable_magnitudes_fail_before_drawing(mag, error):
    with pytest.raises(error):
        plotting.plot_phasors(PhSet([Ph(1, 0, "a"), Ph(mag, 0, "b")], "bad"))
    assert plt.get_fignums() == []


def test_plot_phasors_missing_attributes(shown):
    with pytest.raises(AttributeError):
        plotting.plot_phasors(abc(), type="pos_seq")
    with pytest.raises(AttributeError):
        plotting.plot_phasors(PhSet([types.SimpleNamespace(mag=1, angle=0)], "no alias"))


def test_plot_phasors_reads_phasor_attributes_each_time(shown):
    class Counting:
        reads = {"mag": 0, "angle": 0, "alias": 0}

        def __getattr__(self, name):
            Counting.reads[name] += 1
            return {"mag": 5.0, "angle": 30.0, "alias": "p"}[name]

    shown()
    plotting.plot_phasors(PhSet([Counting()], "count"), plot=True)
    assert Counting.reads == {"mag": 5, "angle": 2, "alias": 1}


def test_plot_phasors_py2_title_goes_through_module_str(monkeypatch, shown):
    seen = []
    monkeypatch.setattr(plotting, "PY2", True)
    monkeypatch.setattr(plotting, "str", lambda obj, encoding: seen.append((obj, encoding)) or "t")
    recorder = shown(phasor_state)
    plotting.plot_phasors(abc(text="x"), plot=True)
    assert recorder.seen[0]["title"][0] == "t"
    assert seen[0][1] == "utf-8"


def test_plot_phasors_draws_three_phase_sets(shown):
    from korvane.types.phasors import Phasor, Phasors3ph

    before = Phasors3ph(Phasor(mag=230, angle=0), Phasor(mag=230, angle=-120),
                        Phasor(mag=230, angle=120), alias="Nominal")
    after = Phasors3ph(Phasor(mag=5, angle=53), Phasor(mag=7, angle=-164),
                       Phasor(mag=7, angle=105), alias="Crazy Grid")
    recorder = shown(phasor_state)
    plotting.plot_phasors(after, before, plot=True)
    state = recorder.seen[0]
    assert state["title"][0] == "{}\n{}".format(before, after)
    assert [text for text, _ in state["labels"]] == ["A", "B", "C"] * 2
    assert all(a._width == pytest.approx(7 * 230 / 277) for a in state["arrows"])

    plotting.plot_phasors(after, before, type="pos_seq", plot=True)
    state = recorder.seen[1]
    assert state["title"][0] == "{}\n{}".format(before.pos_seq, after.pos_seq)
    assert len(state["arrows"]) == 6
    buffer = io.BytesIO()
    plotting.plot_phasors(after, type="neg_seq", output=buffer)
    assert buffer.getvalue().startswith(PNG_MAGIC)


# ---------------------------------------------------------------------------
# A figure that fails part-way leaves nothing behind


class Sealed(io.BytesIO):
    """A writable buffer that refuses to be named."""

    __slots__ = ()

    def __setattr__(self, name, value):
        raise AttributeError(name)


def judged(step_signal):
    from korvane.test.signals import impl

    result = impl.AnalysisResult(step_signal, "judge signal=Vout")
    result.result = True
    return result


def into_buffer(draw):
    buffer = io.BytesIO()
    draw(buffer)
    return buffer


def failing_tight_layout(monkeypatch):
    def tight_layout(*args, **kwargs):
        raise RuntimeError("tight_layout failed")

    monkeypatch.setattr(plt, "tight_layout", tight_layout)


# (the call that fails after it started drawing, a good call of the same
# function into a buffer, the failure)
FAILING_FIGURES = [
    pytest.param(lambda s, mp: plotting.df_plot([s, s.reset_index(drop=True)]),
                 lambda s: plotting.df_plot(s), AttributeError, id="df_plot"),
    pytest.param(lambda s, mp: plotting.stepinfo_plot(attr.evolve(measure(s), rise_start=span(1))),
                 lambda s: plotting.stepinfo_plot(measure(s), dest="memory"), KeyError,
                 id="stepinfo_plot"),
    pytest.param(lambda s, mp: failing_tight_layout(mp) or plotting.capture_plot({"Vout": s}, "memory"),
                 lambda s: plotting.capture_plot({"Vout": s}, "memory")[0], RuntimeError,
                 id="capture_plot"),
    pytest.param(lambda s, mp: plotting.harmonic_plot(Spectrum({5: 100j}), output=Sealed()),
                 lambda s: into_buffer(lambda b: plotting.harmonic_plot(Spectrum({5: 100j}), b)),
                 AttributeError, id="harmonic_plot"),
    pytest.param(lambda s, mp: plotting.plot_phasors(
                     PhSet([Ph(230, 0, "A"), types.SimpleNamespace(mag=230, angle=120)], "half")),
                 lambda s: into_buffer(lambda b: plotting.plot_phasors(abc(), output=b)),
                 AttributeError, id="plot_phasors"),
    pytest.param(lambda s, mp: judged(s).plot(buffer=Sealed()),
                 lambda s: into_buffer(lambda b: judged(s).plot(buffer=b)), AttributeError,
                 id="AnalysisResult.plot"),
]


def contents_when_saved(monkeypatch):
    """What each saved figure holds as it is saved, axes by axes: a leftover
    of an earlier drawing adds artists or moves the view."""
    seen = []
    save = plt.savefig

    def savefig(*args, **kwargs):
        seen.append([
            (len(ax.lines), len(ax.collections), len(ax.patches), len(ax.texts), ax.get_title(),
             ax.get_xlim(), ax.get_ylim())
            for ax in plt.gcf().axes
        ])
        return save(*args, **kwargs)

    monkeypatch.setattr(plt, "savefig", savefig)
    return seen


@pytest.mark.parametrize("fail, good, error", FAILING_FIGURES)
def test_a_figure_that_fails_part_way_leaves_nothing_behind(fail, good, error, step_signal,
                                                            monkeypatch):
    seen = contents_when_saved(monkeypatch)
    assert good(step_signal).getvalue().startswith(PNG_MAGIC)
    expected = seen[-1]
    with monkeypatch.context() as patches:
        with pytest.raises(error):
            fail(step_signal, patches)
    assert plt.get_fignums() and plt.gcf().axes == []
    assert good(step_signal).getvalue().startswith(PNG_MAGIC)
    assert seen[-1] == expected


@pytest.mark.parametrize(
    "fail",
    [
        pytest.param(lambda s: plotting.df_plot(s, dest="file"), id="df_plot-no-directory"),
        pytest.param(lambda s: plotting.stepinfo_plot(attr.evolve(measure(s), initial_value=None)),
                     id="stepinfo_plot-not-a-number"),
        pytest.param(lambda s: plotting.harmonic_plot(object()), id="harmonic_plot-no-spectrum"),
        pytest.param(lambda s: plotting.plot_phasors(PhSet([Ph(float("nan"), 0, "A")], "nan")),
                     id="plot_phasors-scale"),
    ],
)
def test_a_figure_that_fails_before_drawing_leaves_the_figure_as_it_was(fail, step_signal):
    plt.plot([0, 1], label="shown earlier")
    with pytest.raises(Exception):
        fail(step_signal)
    assert [line.get_label() for line in plt.gca().lines] == ["shown earlier"]
