"""Saved figures of long captures are drawn from each pixel column's extremes.

A saved figure of a series much longer than the figure is wide draws only the
first, last, smallest and largest sample of each pixel column. These tests
draw the same figure twice, once saved (thinned) and once shown (every sample;
plt.show is replaced by a save of the shown figure), and compare the PNGs.
"""

import io

import matplotlib.image as mpimg
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

from korvane.utils import plotting

N = 1_000_000
SPIKE_AT = 654_321


@pytest.fixture(autouse=True)
def fresh_pyplot():
    plt.close("all")
    yield
    plt.close("all")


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
    """The spike reaches far above the rest: some non-white, non-grey pixel
    lies in the top fifth of the plot area's rows that hold line colour."""
    rgb = image[..., :3]
    coloured = (np.abs(rgb[..., 0] - rgb[..., 2]) > 0.3)  # the line is blue, text and axes grey
    rows = np.nonzero(coloured.any(axis=1))[0]
    top, bottom = rows.min(), rows.max()
    return coloured[top : top + (bottom - top) // 5].any()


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
