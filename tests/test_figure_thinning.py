"""Saved figures of long captures are drawn from each pixel column's extremes.

A saved figure of a series much longer than the figure is wide draws only the
first, last, smallest and largest sample of each pixel column. These tests
draw the same figure twice, once saved (thinned) and once shown (every sample;
plt.show is replaced by a save of the shown figure), and compare the PNGs.
The capture figures and the result plot of every judging function are covered.
"""

import io

import matplotlib.image as mpimg
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

import korvane.test.signals as signals
from korvane.test.ranges import around
from korvane.utils import plotting

N = 1_000_000
SPIKE_AT = 654_321

pytestmark = pytest.mark.usefixtures("fresh_pyplot")


@pytest.fixture(scope="module")
def capture():
    """1M samples at 20 kHz: noise, a step and one one-sample spike."""
    rng = np.random.default_rng(3)
    values = np.where(np.arange(N) > N // 3, 10.0, 0.0) + rng.normal(0.0, 0.2, N)
    values[SPIKE_AT] = 40.0
    index = pd.to_timedelta(np.arange(N, dtype=np.int64) * 50_000, unit="ns")
    return pd.DataFrame({"vout": values}, index=pd.TimedeltaIndex(index))


def saved_when_shown(monkeypatch):
    """Replaces plt.show by a save of the current figure, as the module saves."""
    images = []

    def show():
        buffer = io.BytesIO()
        plt.savefig(buffer, bbox_inches="tight")
        images.append(buffer)

    monkeypatch.setattr(plt, "show", show)
    return images


def pixels(buffer):
    buffer.seek(0)
    return mpimg.imread(buffer, format="png")


def differing_share(a, b):
    """Share of pixels whose colour differs visibly (by more than 10 % of the
    range in a channel); the rest of the differences is anti-aliasing shade
    along the edges of a noisy line."""
    assert a.shape == b.shape
    return np.any(np.abs(a - b) > 0.1, axis=-1).mean()


def spike_drawn(image):
    """The spike reaches far above the rest of the signal: the top 30 % of the
    rows that hold the line's blue hold a tall vertical stroke of it, in a few
    columns only (the stroke, and a legend's handle where there is one). Without
    the spike those rows cut through the noisy plateau across the figure, or
    hold nothing but a legend's flat handle."""
    rgb = image[..., :3]
    line = (rgb[..., 2] - rgb[..., 0] > 0.3) & (rgb[..., 0] < 0.4)  # the first colour, blue
    rows = np.nonzero(line.any(axis=1))[0]
    top, bottom = rows.min(), rows.max()
    upper = line[top : top + (bottom - top) * 3 // 10]
    columns = np.nonzero(upper.any(axis=0))[0]
    return 0 < len(columns) < 40 and upper.sum(axis=0).max() >= (bottom - top) // 10


FIGURES = [
    pytest.param(lambda frame, dest: plotting.capture_plot(frame, dest=dest), id="capture_plot"),
    pytest.param(lambda frame, dest: plotting.df_plot(frame["vout"], dest=dest), id="df_plot-series"),
    pytest.param(lambda frame, dest: plotting.df_plot(frame, dest=dest), id="df_plot-frame"),
]


def saved_buffer(output):
    return output[0] if isinstance(output, list) else output


@pytest.mark.parametrize("draw", FIGURES)
def test_thinned_figure_matches_the_full_one(draw, capture, monkeypatch):
    thinned = pixels(saved_buffer(draw(capture, "memory")))
    shown = saved_when_shown(monkeypatch)
    draw(capture, "screen")
    full = pixels(shown[0])
    assert differing_share(thinned, full) <= 0.005
    assert spike_drawn(thinned) and spike_drawn(full)


def test_only_long_series_are_thinned(capture, monkeypatch):
    drawn = []
    original = plt.plot

    def recording_plot(x, y, *args, **kwargs):
        drawn.append(len(x))
        return original(x, y, *args, **kwargs)

    monkeypatch.setattr(plt, "plot", recording_plot)
    plotting.capture_plot(capture.iloc[:2_000], dest="memory")
    plotting.capture_plot(capture, dest="memory")
    width = plt.gcf().get_figwidth() * plt.gcf().dpi
    assert drawn[0] == 2_000
    assert drawn[1] <= 5 * width


@pytest.mark.parametrize(
    "frame",
    [
        pytest.param(lambda c: c.iloc[::-1], id="descending-index"),
        pytest.param(lambda c: c.astype(object), id="object-samples"),
    ],
)
def test_series_that_cannot_be_thinned_are_drawn_whole(frame, capture, monkeypatch):
    drawn = []
    original = plt.plot

    def recording_plot(x, y, *args, **kwargs):
        drawn.append(len(x))
        return original(x, y, *args, **kwargs)

    monkeypatch.setattr(plt, "plot", recording_plot)
    small = capture.iloc[:200_000]
    plotting.capture_plot(frame(small), dest="memory")
    assert drawn == [len(small)]


# ---------------------------------------------------------------------------
# The result plot of every judging function

JUDGED_N = 60_000  # 3 s at 20 kHz: the full drawing places its legend by testing every vertex
JUDGED_SPIKE_AT = 40_000


@pytest.fixture(scope="module")
def judged():
    """3 s at 20 kHz: noise, a step from 0 to 10 at 1 s and a one-sample spike at 2 s."""
    rng = np.random.default_rng(5)
    steps = np.where(np.arange(JUDGED_N) >= JUDGED_N // 3, 10.0, 0.0)
    values = steps + rng.normal(0.0, 0.2, JUDGED_N)
    values[JUDGED_SPIKE_AT] = 40.0
    index = pd.TimedeltaIndex(pd.to_timedelta(np.arange(JUDGED_N, dtype=np.int64) * 50_000, unit="ns"))
    return pd.Series(values, index=index, name="vout"), pd.Series(steps, index=index, name="vref")


JUDGEMENTS = [
    pytest.param(lambda s, ref: signals.is_constant(s, around(10, 1), during=(1.5, 3.0)),
                 id="is_constant"),
    pytest.param(lambda s, ref: signals.is_step(s, around(0, 1), around(10, 1), around(1.0, 0.1)),
                 id="is_step"),
    pytest.param(lambda s, ref: signals.is_ramp(s, 5.0, 1.0, during=(1.25, 2.75)), id="is_ramp"),
    pytest.param(lambda s, ref: signals.is_first_order(s, 0.1, 0.0, 10.0, 1.0, (1.0, 3.0), 1),
                 id="is_first_order"),
    pytest.param(lambda s, ref: signals.follows_reference(s, ref, 1.0), id="follows_reference"),
]


@pytest.mark.parametrize("judge", JUDGEMENTS)
def test_thinned_result_plot_matches_the_full_one(judge, judged, monkeypatch):
    result = judge(*judged)
    buffer = io.BytesIO()
    result.plot(buffer=buffer)
    thinned = pixels(buffer)
    plt.close("all")  # both on a new figure: a reused one may lay out a pixel apart
    shown = saved_when_shown(monkeypatch)
    result.plot()
    full = pixels(shown[0])
    assert differing_share(thinned, full) <= 0.005
    assert spike_drawn(thinned) and spike_drawn(full)


def reduction(times, values, columns):
    """Positions the column reduction keeps: in each of `columns` equal
    columns of the time range its first, last, smallest and largest sample."""
    offsets = times - times[0]
    column = offsets * columns // (offsets[-1] + 1)
    starts = np.flatnonzero(np.diff(column, prepend=-1))
    ends = np.append(starts[1:], len(times))
    kept = set()
    for start, end in zip(starts, ends):
        part = values[start:end]
        kept |= {start, end - 1, start + int(np.argmin(part)), start + int(np.argmax(part))}
    return kept


def vertices_when_saved(monkeypatch):
    """Counts, as each figure is saved, the vertices of its signal line and of
    its reference band, and the reductions of both on that figure."""
    seen = []
    save = plt.savefig

    def savefig(*args, **kwargs):
        fig = plt.gcf()
        columns = int(np.ceil(fig.get_figwidth() * fig.dpi))
        ax = plt.gca()
        bands = [c for c in ax.collections if c.get_label() == "Reference"]
        seen.append({
            "columns": columns,
            "line": len(ax.lines[0].get_xdata()),
            "band": [len(path.vertices) for band in bands for path in band.get_paths()],
        })
        return save(*args, **kwargs)

    monkeypatch.setattr(plt, "savefig", savefig)
    return seen


@pytest.mark.parametrize("output", ["buffer", "filename"])
@pytest.mark.parametrize("judge", JUDGEMENTS)
def test_saved_result_plot_draws_no_more_than_the_reduction(judge, output, judged, tmp_path,
                                                            monkeypatch):
    result = judge(*judged)
    seen = vertices_when_saved(monkeypatch)
    if output == "buffer":
        result.plot(buffer=io.BytesIO())
    else:
        result.plot(filename=str(tmp_path / "result.png"))
    (saved,) = seen
    columns = saved["columns"]
    series = result.series
    ticks = series.index.values.astype(np.int64)
    assert saved["line"] <= len(reduction(ticks, series.values, columns)) < len(series) // 10
    if result.refsig is None:
        assert saved["band"] == []
        return
    upper, lower = result.refsig["upper_ref"], result.refsig["lower_ref"]
    ticks = upper.index.values.astype(np.int64)
    edges = reduction(ticks, upper.values, columns) | reduction(ticks, lower.values, columns)
    # fill_between: both edges through the kept positions, and the closing points.
    assert len(saved["band"]) == 1
    assert saved["band"][0] <= 2 * len(edges) + 3 and len(edges) < len(upper) // 10


def test_shown_result_plot_keeps_every_sample(judged, monkeypatch):
    seen = vertices_when_saved(monkeypatch)
    saved_when_shown(monkeypatch)
    result = signals.follows_reference(*judged, 1.0)
    result.plot()
    assert seen[0]["line"] == JUDGED_N
    assert seen[0]["band"][0] >= 2 * JUDGED_N
