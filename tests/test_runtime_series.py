"""The time-series indexing both the ephemerides and ELSET take from the runtime:
the same dispatch of a key to the Python hooks, and each class's own choices
where the two differ (single values, when `numbers.Integral` is asked, where
the cursor lives)."""

import sys

import numpy as np
import pytest

from corvanthium.propagators.analytical.sgp4.tle import ELSET, TLE
from corvanthium.state.ephemeris import StateVectorEphemeris
from corvanthium.time.time import Time

LINE1 = "1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  2927"
LINE2 = "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537"
DAYS = (100, 110, 120)


def recording(base):
    """A subclass of `base` whose hooks record what the subscript hands them."""

    def hook(kind):
        def record(self, arg):
            self.calls.append((kind, arg))
            return arg

        return record

    return type("Recording" + base.__name__, (base,), {
        "calls": None,
        "_getitem_integral": hook("integral"),
        "_getitem_integral_slice": hook("slice"),
        "_getitem_selection": hook("selection"),
    })


def make(kind):
    """A recording ephemeris or ELSET of three epochs, 2008 days 100, 110, 120."""
    if kind == "ephemeris":
        epochs = Time(["2008-04-09", "2008-04-19", "2008-04-29"])  # the same days
        obj = recording(StateVectorEphemeris)(epochs, np.tile([7e6, 0.0, 0.0], (3, 1)),
                                              np.tile([0.0, 7.5e3, 0.0], (3, 1)))
    else:
        sets = [TLE(LINE1[:20] + f"{d:012.8f}" + LINE1[32:], LINE2) for d in DAYS]
        obj = recording(ELSET)(*sets)
    obj.calls = []
    return obj


KINDS = ["ephemeris", "elset"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "key, hook, expected",
    [
        (1, "integral", 1),
        (-1, "integral", -1),
        (np.int16(2), "integral", 2),
        (slice(0, 2), "slice", slice(0, 2)),
        (slice(None, None, np.int64(2)), "slice", slice(None, None, 2)),
        (slice("2008-04-19", None), "selection", [False, True, True]),
        (slice(None, "2008-04-19"), "selection", [True, False, False]),
        ([2, 0], "selection", [2, 0]),
        ((True, False, True), "selection", [True, False, True]),
    ],
)
def test_both_send_a_key_to_the_same_hook(kind, key, hook, expected):
    obj = make(kind)
    obj[key]
    [(got, arg)] = obj.calls
    assert got == hook
    if isinstance(arg, np.ndarray):
        arg = arg.tolist()
    assert arg == expected


@pytest.mark.parametrize(
    "key, ephemeris, elset",
    [
        # One integer value: a zero-dimensional selection for an ephemeris, a
        # position for ELSET.
        (np.array(2), ("selection", 2), ("integral", 2)),
        # One boolean: a selection for an ephemeris, refused by ELSET.
        (np.array(True), ("selection", True), TypeError),
    ],
)
def test_each_class_keeps_its_own_single_values(key, ephemeris, elset):
    for kind, expected in (("ephemeris", ephemeris), ("elset", elset)):
        obj = make(kind)
        if isinstance(expected, type):
            with pytest.raises(expected):
                obj[key]
            assert obj.calls == []
            continue
        obj[key]
        [(hook, arg)] = obj.calls
        assert (hook, np.asarray(arg).tolist()) == expected, kind


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "key",
    [
        slice("2009-01-01", None),  # after the last epoch
        slice(None, "2008-01-01"),  # before the first
        slice("2008-04-20", "2008-04-21"),  # between two
        np.zeros(3, dtype=bool),
    ],
)
def test_a_window_without_epochs_reaches_the_selection_hook_as_an_empty_mask_does(kind, key):
    obj = make(kind)
    obj[key]
    [(hook, arg)] = obj.calls
    assert (hook, np.asarray(arg).tolist()) == ("selection", [False] * 3)


class CountingNumbers:
    """A stand-in `numbers` module whose `Integral` counts the questions asked."""

    def __init__(self):
        self.asked = []
        outer = self

        class Meta(type):
            def __instancecheck__(cls, obj):
                outer.asked.append(obj)
                return isinstance(obj, int)

        self.Integral = Meta("Integral", (), {})


@pytest.mark.parametrize("kind, asks", [("ephemeris", False), ("elset", True)])
def test_only_elset_asks_numbers_about_floats_texts_and_slices(monkeypatch, kind, asks):
    obj = make(kind)
    module = sys.modules[type(obj).__mro__[1].__module__]
    counting = CountingNumbers()
    monkeypatch.setattr(module, "numbers", counting)
    key = slice(1.5, None)  # a float bound: a window, whatever Time then makes of it
    try:
        obj[key]
    except Exception:  # noqa: BLE001 - only the questions asked on the way matter
        pass
    # The slice itself and its float start are what the quick test answers alone;
    # stop and step (None) are asked about by both.
    assert (key in counting.asked, 1.5 in counting.asked) == (asks, asks)
    assert counting.asked.count(None) == 2


def test_the_ephemeris_cursor_is_its_own_the_elset_cursor_an_attribute():
    eph, elset = make("ephemeris"), make("elset")
    for obj in (eph, elset):
        it = iter(obj)
        assert it is obj
        next(obj)
        next(obj)
    assert "index" not in vars(eph)
    assert vars(elset)["index"] == 2
    elset.index = 2
    assert next(elset) == 2 and elset.calls[-1] == ("integral", 2)
    with pytest.raises(StopIteration):
        next(elset)
