"""AnalysisResult.plot: what the figure holds for each kind of result."""

import io

import matplotlib
import matplotlib.ticker
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from matplotlib.colors import to_rgba

import korvane.test.signals as signals
from korvane.test.signals import impl
from korvane.utils import plotting

NOT_CONSIDERED = "Not considered for analysis"


def colours():
    return [entry["color"] for entry in plt.rcParams["axes.prop_cycle"]]


def signal(values=None, name="Vout", seconds=1.0):
    values = np.sin(np.linspace(0, 6, 101)) if values is None else np.asarray(values, dtype=float)
    index = pd.to_timedelta(np.linspace(0, seconds, len(values)), unit="s")
    return pd.Series(values, index=index, name=name)


def result(series=None, title="judge signal=Vout", verdict=True):
    r = impl.AnalysisResult(signal() if series is None else series, title=title)
    r.result = verdict
    r.msg = "message"
    return r


def legend_texts(ax):
    return [t.get_text() for t in ax.get_legend().get_texts()]


def same_colour(a, b, alpha=None):
    expected = to_rgba(b, alpha) if alpha is not None else to_rgba(b)
    return np.allclose(to_rgba(a), expected)


# ---------------------------------------------------------------------------
# One figure per kind of result


def test_plain_result_draws_line_margins_grid_title_legend_and_time_labels(shown):
    r = result(title="is_constant signal=Vout at_value=(0, 1)")
    assert r.plot() is None
    assert len(shown.seen) == 1
    ax = plt.gca()
    (line,) = ax.lines
    assert line.get_label() == "Vout" and same_colour(line.get_color(), colours()[0])
    assert np.array_equal(line.get_xdata(), r.series.index.values)
    assert ax.margins() == (0.1, 0.1)
    assert all(g.get_visible() for g in ax.get_xgridlines())
    assert ax.get_title() == "is_constant signal=Vout at_value=(0, 1)\nResult: True"
    assert legend_texts(ax) == ["Vout"]
    ticks = ax.get_xticks().tolist()
    labels = [t.get_text() for t in ax.get_xticklabels()]
    assert labels == plotting.td_labels(ticks)
    assert "400ms" in labels and "-200ms" in labels
    assert all(t.get_rotation() == 45 for t in ax.get_xticklabels())
    # The texts stay on their positions when a shown figure is zoomed.
    assert isinstance(ax.xaxis.get_major_locator(), matplotlib.ticker.FixedLocator)
    assert ax.xaxis.get_major_locator().locs.tolist() == ticks
    assert not ax.collections and not ax.patches


def test_reference_band_and_analysed_window(shown):
    s = signal()
    r = signals.follows_reference(s, s * 1.01, 0.1, during=(0.2, 0.8))
    assert r.result is True
    r.plot()
    ax = plt.gca()
    (band,) = ax.collections
    assert band.get_label() == "Reference"
    assert same_colour(band.get_facecolor()[0], colours()[1])
    assert band.get_alpha() is None
    # Two grey spans, behind everything, from the view edges to the window.
    spans = [p for p in ax.patches if p.get_label() == NOT_CONSIDERED]
    assert len(spans) == 2
    for span in spans:
        assert span.get_zorder() == -1 and same_colour(span.get_facecolor(), "k", 0.1)
    x0, x1 = ax.get_xlim()
    starts = sorted(span.get_x() for span in spans)
    assert starts[0] == pytest.approx(x0)
    window = r.duringspans[NOT_CONSIDERED]
    assert starts[1] == pytest.approx(window[1])
    left = min(spans, key=lambda p: p.get_x())
    assert left.get_x() + left.get_width() == pytest.approx(window[0])
    # The view is the one after the margins: the spans did not widen it.
    first, last = float(r.series.index.values[0]), float(r.series.index.values[-1])
    assert (x0, x1) == pytest.approx((first - 0.1 * (last - first), last + 0.1 * (last - first)))
    assert legend_texts(ax) == ["Vout", "Reference", NOT_CONSIDERED]


def test_step_boxes_take_the_next_three_colours(shown):
    t = np.linspace(0, 1, 201)
    s = pd.Series(np.where(t < 0.5, 0.0, 1.0), index=pd.to_timedelta(t, unit="s"), name="Vout")
    r = signals.is_step(s, 0, 1, (0.45, 0.55))
    assert list(r.spans) == ["From", "Allowed transition region", "To"]
    r.plot()
    ax = plt.gca()
    boxes = {c.get_label(): c for c in ax.collections}
    for label, colour in zip(["From", "Allowed transition region", "To"], colours()[1:4]):
        assert same_colour(boxes[label].get_facecolor()[0], colour, 0.5), label
        assert boxes[label].get_linewidth()[0] == 3
    x_start, x_end, y_low, y_high = r.spans["To"]
    vertices = boxes["To"].get_paths()[0].vertices
    assert vertices[:, 0].min() == pytest.approx(x_start) and vertices[:, 0].max() == pytest.approx(x_end)
    assert vertices[:, 1].min() == pytest.approx(y_low) and vertices[:, 1].max() == pytest.approx(y_high)
    assert ax.get_title().endswith("Result: {}".format(r.result))


def test_vertical_lines_repeat_colours_and_share_a_legend_entry(shown):
    r = result()
    r.spans["mark"] = (1e8, 2e8, -0.5, 0.5)
    r.vlines["mark"] = 5e8
    r.vlines["limit"] = 7e8
    with matplotlib.rc_context({"axes.prop_cycle": matplotlib.cycler(color=["red", "green"])}):
        r.plot()
    ax = plt.gca()
    line, mark_line, limit_line = ax.lines
    assert same_colour(line.get_color(), "red")
    (box,) = ax.collections
    assert same_colour(box.get_facecolor()[0], "green", 0.5)
    assert same_colour(mark_line.get_color(), "red") and same_colour(limit_line.get_color(), "green")
    assert mark_line.get_xdata()[0] == 5e8
    # "mark" once, where it first occurs, with the handle of its last element.
    legend = ax.get_legend()
    assert legend_texts(ax) == ["Vout", "mark", "limit"]
    assert same_colour(legend.legend_handles[1].get_color(), "red")


@pytest.mark.parametrize(
    "title, verdict, lines",
    [
        ("word " * 40, False, ["word " * 19 + "word", "word " * 19 + "word", "Result: False"]),
        ("", None, ["", "Result: None"]),
        ("x" * 130, True, ["x" * 100, "x" * 30, "Result: True"]),
    ],
    ids=["long-title-wrapped", "empty-title-unjudged", "long-word-cut"],
)
def test_title_is_wrapped_at_100_characters_with_the_verdict_last(shown, title, verdict, lines):
    r = result(title=title, verdict=verdict)
    r.plot()
    assert plt.gca().get_title().split("\n") == lines


# ---------------------------------------------------------------------------
# Output


def test_buffer_wins_over_filename(tmp_path, shown):
    r = result(title="is_step signal=Vout")
    buffer = io.BytesIO()
    target = tmp_path / "never.png"
    r.plot(buffer, str(target))
    assert buffer.getvalue()[:8] == b"\x89PNG\r\n\x1a\n"
    assert buffer.tell() == len(buffer.getvalue())  # not rewound
    assert buffer.name == "is_step signal=Vout"
    assert not target.exists()
    assert not plt.gcf().axes  # cleared after saving
    assert shown.seen == []


def test_filename_saves_and_clears(tmp_path, shown):
    target = tmp_path / "result.png"
    result().plot(filename=str(target))
    assert target.read_bytes()[:4] == b"\x89PNG"
    assert not plt.gcf().axes and shown.seen == []


def test_show_leaves_the_figure_drawn_and_a_second_plot_adds_to_it(shown):
    r = result()
    r.plot()
    r.plot()
    assert len(shown.seen) == 2
    assert len(plt.gca().lines) == 2
    assert r.spans == {} and r.refsig is None  # the result is unchanged


def test_buffer_that_refuses_a_name_fails_before_anything_is_written(shown):
    class Sealed(io.BytesIO):
        __slots__ = ()

        def __setattr__(self, name, value):
            raise AttributeError(name)

    buffer = Sealed()
    with pytest.raises(AttributeError):
        result().plot(buffer=buffer)
    assert buffer.getvalue() == b""
    assert plt.gcf().axes == []  # the half-drawn figure is cleared


# ---------------------------------------------------------------------------
# Errors of the result's contents and of the call


@pytest.mark.parametrize(
    "field, value, error",
    [
        ("refsig", {}, KeyError),
        ("spans", {"short": (0, 1, 2)}, IndexError),
        ("duringspans", {"short": (0,)}, IndexError),
        ("spans", {"number": 5}, TypeError),
    ],
    ids=["empty-refsig", "three-item-span", "one-item-window", "span-not-indexable"],
)
def test_malformed_contents_raise_after_the_signal_line_and_clear_it(shown, field, value, error,
                                                                     monkeypatch):
    drawn = []
    plot = plt.plot
    monkeypatch.setattr(plt, "plot", lambda *a, **k: drawn.append(k["label"]) or plot(*a, **k))
    r = result()
    setattr(r, field, value)
    with pytest.raises(error):
        r.plot()
    assert drawn == ["Vout"]
    assert plt.gcf().axes == []
    assert shown.seen == []


def test_property_cycle_without_colours_fails_before_drawing(shown):
    plt.plot([0, 1], label="shown earlier")
    with matplotlib.rc_context({"axes.prop_cycle": matplotlib.cycler(linestyle=["-", "--"])}):
        with pytest.raises(KeyError):
            result().plot()
    assert [line.get_label() for line in plt.gca().lines] == ["shown earlier"]


def test_a_result_over_a_datetime_index_fails_without_failing_the_next_figures(shown):
    # Drawn on an axis that took the dates' scale, the band's nanosecond
    # numbers overflow the date conversion; left half drawn, that axis would
    # fail every later figure of the process.
    series = signal()
    series.index = pd.Timestamp("2024-01-01") + series.index
    dated = result(series)
    dated.refsig = {"upper_ref": series + 1, "lower_ref": series - 1, "name": "Reference"}
    with pytest.raises(OverflowError):
        dated.plot(buffer=io.BytesIO())
    assert plt.gcf().axes == []
    buffer = io.BytesIO()
    result().plot(buffer=buffer)
    assert buffer.getvalue().startswith(b"\x89PNG")
    assert plotting.capture_plot({"Vout": signal()}, dest="memory")[0].getvalue()


def test_signature_and_documentation():
    r = result()
    with pytest.raises(TypeError):
        r.plot(None, None, None)
    with pytest.raises(TypeError):
        r.plot(dest="memory")
    doc = impl.AnalysisResult.plot.__doc__
    assert doc.startswith(
        "Plots the analysis result. If given a filename or in memory file (buffer), saves figure "
        "instead of showing it in a window."
    )
    assert "In memory file to store the plot to." in doc
    assert "Creates plot window if no buffer or filename are provided." in doc
    assert '>>> result.plot(filename="is_step_analysis.png") # saves as a file' in doc
