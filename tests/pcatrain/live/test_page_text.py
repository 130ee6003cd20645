"""The dashboard shows what the watch sends as text: point names, stamps and the status are
never read as HTML or as Plotly's markup, whatever they hold."""

import numpy
import pytest

from pcatrain.live.board import Board, sample_entry
from pcatrain.live.metrics import Metrics
from pcatrain.live.server import Dashboard, Listener
from pcatrain.live.values import About, Replay, UnitConfig
from tests.support.browser import browser  # noqa: F401 (a fixture)

# Names a model's file may give its points: markup of HTML and of Plotly's labels alike.
MARKED_UP = [
    '<span style="font-size:80px">BIG</span>',
    '<a href="https://attacker.example/">link</a>',
    "<b>bold</b><br>two lines",
    "A&amp;B <i>",
    "FI-101.PV",
    "TI<201",
]
STAMP = "2020-08-11 00:05:00"
INJECTED = '<img id="injected" src="x">'


@pytest.fixture
def marked_up(model):
    model = model.replace(points=MARKED_UP)
    unit = UnitConfig(model, "model.json", "", tuple(MARKED_UP), "state")
    board = Board(About(unit, 300000, Replay(INJECTED + "2020-08-11 00:00:00", 2.0), 10_000))
    board.add_samples(
        [sample_entry(STAMP, 1.0, 0.5, 0.2, numpy.zeros(3, dtype=bool))], numpy.ones((1, 3))
    )
    shares = [[name, (i + 1) / 21.0] for i, name in enumerate(MARKED_UP)][::-1]

    def contributions(stamp):
        return {"time": stamp, "shares": {"q": shares, "t2": shares, "phi": shares}}

    limits = {(s, level): 1.0 for s in ("t2", "q", "phi") for level in (95, 99)}
    dashboard = Dashboard(Listener(("127.0.0.1", 0)), board, contributions, Metrics(limits))
    yield dashboard.start().url
    dashboard.stop()


def test_names_and_the_status_are_shown_as_text(browser, marked_up):  # noqa: F811
    page = browser.new_page(viewport={"width": 1300, "height": 900})
    errors = []
    page.on("pageerror", lambda error: errors.append(str(error)))
    page.goto(marked_up)
    page.wait_for_function("document.getElementById('status').textContent.includes('replay')")
    assert INJECTED in page.inner_text("#status")
    assert page.evaluate("document.getElementById('injected')") is None

    page.evaluate("contributions(%r, 'q')" % STAMP)
    page.wait_for_selector("#contributions[data-time='%s'] .plot-container" % STAMP)
    labels = page.evaluate(
        "Array.from(document.querySelectorAll('#contributions .ytick text'))"
        ".map((t) => t.textContent)"
    )
    assert sorted(labels) == sorted(MARKED_UP)
    marks = page.evaluate(
        "(() => { const box = document.getElementById('contributions');"
        " return [box.querySelectorAll('a').length,"
        " Array.from(box.querySelectorAll('.ytick tspan, .ytick text'))"
        ".filter((t) => /80px|bold|italic/.test(t.getAttribute('style') || '')).length]; })()"
    )
    assert marks == [0, 0]
    assert errors == []
