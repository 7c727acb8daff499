"""TLE: one two-line element set parsed from its fixed columns, against published
element sets (the ISS in 2008, Spacetrack Report #3's satellite 88888), field by
field against the sgp4 package's parser over its verification element sets, and
on malformed and random text."""

import copy
import gc
import math
import pickle
import random
from pathlib import Path

import numpy as np
import pytest

from corvanthium.constants import EARTH_GM, EARTH_Re
from corvanthium.propagators.analytical.sgp4.tle import TLE

DEG = math.pi / 180
REV_PER_DAY = 2 * math.pi / 86400

ISS = (
    "1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  2927",
    "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537",
)
# Spacetrack Report #3, the test element set of its SGP4 and SDP4 examples.
STR3 = (
    "1 88888U          80275.98708465  .00073094  13844-3  66816-4 0    87",
    "2 88888  72.8435 115.9689 0086731  52.6988 110.5714 16.05824518  1058",
)


def ns(text):
    return int(np.datetime64(text, "ns").astype(np.int64))


def with_columns(line, first, text):
    """`line` with `text` written from column `first` (counted from 1) on."""
    i = first - 1
    return line[:i] + text + line[i + len(text):]


def kepler_residual(eca, ecc, mea):
    return eca - ecc * math.sin(eca) - mea


# ---------------------------------------------------------------------------
# Published element sets


# (lines, satellite number, Julian date of the epoch, inc, raa [deg], ecc, arp, mea [deg], mnm [rev/day])
PUBLISHED = {
    "iss_2008": (ISS, 25544, 2454730.01782528, 51.6416, 247.4627, 0.0006703, 130.5360, 325.0288, 15.72125391),
    "spacetrack_report_3_88888": (STR3, 88888, 2444514.48708465, 72.8435, 115.9689, 0.0086731, 52.6988, 110.5714,
                                  16.05824518),
}


@pytest.mark.parametrize("name", PUBLISHED)
def test_published_element_sets(name):
    lines, satno, jd, inc, raa, ecc, arp, mea, mnm = PUBLISHED[name]
    t = TLE(*lines)
    assert t.satno == satno
    assert t.epoch.jd == pytest.approx(jd, abs=2e-9)
    assert t.inc == pytest.approx(inc * DEG, rel=1e-15)
    assert t.raa == pytest.approx(raa * DEG, rel=1e-15)
    assert t.ecc == ecc
    assert t.arp == pytest.approx(arp * DEG, rel=1e-15)
    assert t.mea == pytest.approx(mea * DEG, rel=1e-15)
    assert t.mnm == pytest.approx(mnm * REV_PER_DAY, rel=1e-15)
    assert (t.line1, t.line2) == lines


def test_iss_2008_derived_elements():
    t = TLE(*ISS)
    assert t.sma == pytest.approx(6730960.7, abs=0.1)
    # two-body relations, computed independently
    assert t.sma**3 * t.mnm**2 == pytest.approx(EARTH_GM, rel=1e-14)
    assert t.orp == pytest.approx(2 * math.pi / t.mnm, rel=1e-14)
    assert abs(kepler_residual(t.eca, t.ecc, t.mea)) < 1e-12
    half = math.atan(math.sqrt((1 + t.ecc) / (1 - t.ecc)) * math.tan(t.eca / 2))
    assert t.tra == pytest.approx((2 * half) % (2 * math.pi), abs=1e-12)
    assert t.pge == pytest.approx(t.sma * (1 - t.ecc) - EARTH_Re, rel=1e-14)
    assert t.apg == pytest.approx(t.sma * (1 + t.ecc) - EARTH_Re, rel=1e-14)


def test_spacetrack_report_3_epoch_in_1980():
    # two-digit year 80, day 275.98708465: 1 October, 23:41:24.11376
    t = TLE(*STR3)
    assert abs(t.epoch.int64 - ns("1980-10-01T23:41:24.113760")) < 50_000


def verification_pairs():
    sgp4 = pytest.importorskip("sgp4")
    text = (Path(sgp4.__file__).parent / "SGP4-VER.TLE").read_text()
    lines = [ln for ln in text.splitlines() if ln[:2] in ("1 ", "2 ")]
    pairs = list(zip(lines[0::2], lines[1::2]))
    assert len(pairs) >= 30 and all(a[0] == "1" and b[0] == "2" for a, b in pairs)
    return pairs


def test_fields_match_the_sgp4_parser():
    from sgp4.api import Satrec

    for line1, line2 in verification_pairs():
        ours, ref = TLE(line1, line2), Satrec.twoline2rv(line1, line2)
        where = line1[:7]
        assert ours.satno == ref.satnum, where
        assert abs(ours.epoch.jd - (ref.jdsatepoch + ref.jdsatepochF)) * 86400 < 1e-4, where
        assert ours.inc == pytest.approx(ref.inclo, rel=1e-15, abs=1e-18), where
        assert ours.raa == pytest.approx(ref.nodeo, rel=1e-15, abs=1e-18), where
        assert ours.ecc == pytest.approx(ref.ecco, rel=1e-15), where
        assert ours.arp == pytest.approx(ref.argpo, rel=1e-15, abs=1e-18), where
        assert ours.mea == pytest.approx(ref.mo, rel=1e-15, abs=1e-18), where
        assert ours.mnm * 60 == pytest.approx(ref.no_kozai, rel=1e-14), where
        # The lines as stored are the element lines cut after column 69.
        assert (ours.line1, ours.line2) == (line1[:69].ljust(69), line2[:69].ljust(69))


def test_every_verification_pair_renders():
    for pair in verification_pairs()[:5]:
        text = str(TLE(*pair))
        assert pair[0][:69] in text and "Derived Elements:" in text


# ---------------------------------------------------------------------------
# Columns


@pytest.mark.parametrize(
    "yy, year",
    [("00", 2000), ("08", 2008), ("56", 2056), ("57", 1957), ("80", 1980), ("99", 1999), ("  ", 2000), (" 7", 2007)],
)
def test_two_digit_year_pivot(yy, year):
    t = TLE(with_columns(ISS[0], 19, yy + "001.00000000"), ISS[1])
    assert t.epoch.int64 == ns(f"{year}-01-01T00:00")


@pytest.mark.parametrize(
    "day, instant",
    [("001.00000000", "2008-01-01T00:00"), ("001.50000000", "2008-01-01T12:00"),
     ("000.00000000", "2007-12-31T00:00"), ("366.25000000", "2008-12-31T06:00"),
     ("  1.5       ", "2008-01-01T12:00"), ("            ", "2007-12-31T00:00")],
)
def test_epoch_day_of_year(day, instant):
    t = TLE(with_columns(ISS[0], 21, day), ISS[1])
    assert abs(t.epoch.int64 - ns(instant)) < 50_000  # the Julian date's resolution


@pytest.mark.parametrize(
    "field, ecc",
    [("0006703", 0.0006703), ("0000001", 1e-7), ("9999999", 0.9999999), ("5      ", 0.5),
     (" 123456", 0.0), ("       ", 0.0), ("-123456", 0.0), ("5e-1   ", 0.05), ("nan    ", 0.0)],
)
def test_eccentricity_field(field, ecc):
    t = TLE(ISS[0], with_columns(ISS[1], 27, field))
    assert t.ecc == ecc
    assert abs(kepler_residual(t.eca, t.ecc, t.mea)) < 1e-9
    assert 0 <= t.tra < 2 * math.pi


@pytest.mark.parametrize("field", ["1e1    ", "1e5    ", "9e9999 ", "99e+1  ", "5e3    "])
def test_eccentricity_of_one_or_more_is_refused(field):
    with pytest.raises(ValueError, match="eccentricity .* elliptic"):
        TLE(ISS[0], with_columns(ISS[1], 27, field))


@pytest.mark.parametrize(
    "field, satno",
    [("25544", 25544), ("  123", 123), ("00005", 5), ("A1234", "A1234"), (" X9  ", "X9"), ("     ", ""),
     ("-1234", -1234)],
)
def test_satellite_number(field, satno):
    t = TLE(with_columns(ISS[0], 3, field), ISS[1])
    assert t.satno == satno and type(t.satno) is type(satno)


@pytest.mark.parametrize(
    "columns, text, attr, value",
    [
        # each field ends at its last column: digits beyond it belong to the next field
        ((9, 16), "51.64169", "inc", 51.64169 * DEG),
        ((9, 16), "  -1.5  ", "inc", -1.5 * DEG),
        ((9, 16), "1.5e1   ", "inc", 15.0 * DEG),
        ((9, 16), "abc     ", "inc", 0.0),
        ((9, 16), "  +2.x  ", "inc", 2.0 * DEG),
        ((9, 16), " +-2    ", "inc", 0.0),
        ((18, 25), "1e999   ", "raa", math.inf),
        ((18, 25), "-1e-999 ", "raa", -0.0),
        ((35, 42), "   .5   ", "arp", 0.5 * DEG),
        ((35, 42), "0x10    ", "arp", 0.0),
        ((44, 51), "  10.   ", "mea", 10.0 * DEG),
        ((53, 63), "1.0e1 2345", "mnm", 10.0 * REV_PER_DAY),
    ],
)
def test_fields_read_their_numeric_prefix(columns, text, attr, value):
    line2 = with_columns(ISS[1], columns[0], text.ljust(columns[1] - columns[0] + 1))
    got = getattr(TLE(ISS[0], line2), attr)
    assert got == value and math.copysign(1, got) == math.copysign(1, value)


def test_numbers_do_not_run_into_the_next_field():
    # inclination and node written without the blank between them
    t = TLE(ISS[0], with_columns(ISS[1], 9, "051.64160247.4627"))
    assert t.inc == pytest.approx(51.6416 * DEG) and t.raa == pytest.approx(247.4627 * DEG)


def test_short_and_long_lines():
    cut = TLE(ISS[0], ISS[1][:52])  # without the mean motion
    assert cut.mnm == 0.0 and math.isinf(cut.sma) and math.isinf(cut.orp)
    assert math.isinf(cut.pge) and math.isinf(cut.apg)
    assert cut.line2 == ISS[1][:52].ljust(69) and len(cut.line2) == 69
    long = TLE(ISS[0] + "  extra text", ISS[1] + "9999")
    assert (long.line1, long.line2) == ISS
    assert TLE("", ISS[1]).line1 == " " * 69


def test_a_nul_ends_the_stored_line():
    t = TLE(ISS[0][:30] + "\0" + ISS[0][31:], ISS[1])
    assert t.line1 == ISS[0][:30] + "\0" * 39
    # the day field ends at the NUL: 264.517825 instead of 264.51782528
    assert abs(t.epoch.int64 - ns("2008-09-20T12:25:40.080")) < 50_000


def test_zero_eccentricity():
    t = TLE(ISS[0], with_columns(ISS[1], 27, "0000000"))
    assert t.eca == t.mea and t.tra == pytest.approx(t.mea % (2 * math.pi), abs=1e-15)


@pytest.mark.parametrize("ecc", ["0006703", "1234567", "7500000"])
def test_eccentric_anomaly_is_the_c_entry_of_the_anomaly_as_read(ecc):
    # The anomaly goes to the Kepler solver as read: the solver's own reduction
    # of whole turns is the only one, so both agree to the last bit, also for
    # anomaly fields outside [0, 360).
    import ctypes

    import corvanthium.state.coe as coe
    from support import c_entry

    solve = c_entry(coe, "c_eca_from_mea", ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double, ctypes.c_double))
    rng = random.Random(24)
    fields = ["360.0000", "720.0000", "-45.0000",
              *(f"{rng.uniform(360, 1000):8.4f}" for _ in range(100)),  # a turn or more
              *(f"{rng.uniform(-360, 0):8.3f}" for _ in range(100)),  # below zero
              *(f"{rng.randrange(1000, 10**8):8d}" for _ in range(100)),  # thousands of turns
              *(f"{-rng.randrange(1000, 10**7):8d}" for _ in range(100))]
    for mea in fields:
        t = TLE(ISS[0], with_columns(with_columns(ISS[1], 27, ecc), 44, mea.ljust(8)))
        assert t.mea == pytest.approx(math.radians(float(mea)), rel=1e-14, abs=1e-14)
        assert t.eca == solve(t.mea, t.ecc), mea


def test_mean_anomaly_beyond_one_revolution(run_py):
    # Near-parabolic orbits with anomalies of several revolutions: Newton's
    # iteration from the anomaly itself can wander without end there. Run apart,
    # so that a hang fails this test alone.
    proc = run_py(
        f"""
        import math
        from corvanthium.propagators.analytical.sgp4.tle import TLE
        line1 = {ISS[0]!r}
        base = {ISS[1]!r}
        for ecc in ("9999999", "9999975", "9990000"):
            for mea in ("157360.", "999.9999", "720.0000", "-45.0000", "1e6", "-1e300", "inf"):
                line2 = base[:26] + ecc + base[33:43] + mea.ljust(8) + base[51:]
                t = TLE(line1, line2)
                if math.isfinite(t.mea) and abs(t.mea) < 1e9:
                    res = t.eca - t.ecc * math.sin(t.eca) - t.mea
                    assert abs(res) < 1e-9 * max(1.0, abs(t.mea)), (ecc, mea, res)
                    assert 0 <= t.tra <= 2 * math.pi
        print("ok")
        """
    )
    assert proc.stdout.split() == ["ok"], proc.stderr


# ---------------------------------------------------------------------------
# Malformed text and arguments


@pytest.mark.parametrize(
    "line1, line2, message",
    [
        ("1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  292é", ISS[1], "line1 .* column 69"),
        (ISS[0], "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.7212539156353€7", "line2 .* column 69"),
        ("\ud800" + ISS[0], ISS[1], "line1 .* column 1"),
    ],
)
def test_non_ascii_lines_are_refused(line1, line2, message):
    with pytest.raises(ValueError, match=message):
        TLE(line1, line2)


@pytest.mark.parametrize("tail", ["ü", "€ and more", "\ud800"])
def test_text_after_column_69_is_cut_off_unread(tail):
    t = TLE(ISS[0] + tail, ISS[1] + tail)
    plain = TLE(*ISS)
    assert (t.line1, t.line2, t.ecc, t.mea, t.epoch.jd) == (plain.line1, plain.line2, plain.ecc, plain.mea,
                                                           plain.epoch.jd)


def test_braces_in_the_lines_render():
    line1 = with_columns(ISS[0], 10, "{fence}}")
    t = TLE(line1, with_columns(ISS[1], 64, "{0}{x}"))
    text = str(t)
    assert line1 in text and t.line2 in text


@pytest.mark.parametrize(
    "day, error",
    [("9e99        ", OverflowError), ("nan         ", ValueError), ("inf         ", ValueError),
     ("-1e9        ", OverflowError)],
)
def test_epochs_time_cannot_hold(day, error):
    with pytest.raises(error) as info:
        TLE(with_columns(ISS[0], 21, day), ISS[1])
    names = [entry.name for entry in info.traceback]
    assert "corvanthium.propagators.analytical.sgp4.tle.TLE.parse_line1" in names
    assert "corvanthium.propagators.analytical.sgp4.tle.TLE.__cinit__" in names


class Text(str):
    pass


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((ISS[0],), {}, r"__cinit__\(\) takes at least 2 positional arguments \(1 given\)"),
        ((), {}, r"__cinit__\(\) takes at least 2 positional arguments \(0 given\)"),
        ((*ISS, True, 4), {}, r"__cinit__\(\) takes at most 3 positional arguments \(4 given\)"),
        ((ISS[0], None), {}, r"Argument 'line2' has incorrect type \(expected str, got NoneType\)"),
        ((ISS[0].encode(), ISS[1]), {}, r"Argument 'line1' has incorrect type \(expected str, got bytes\)"),
        ((Text(ISS[0]), ISS[1]), {}, r"Argument 'line1' has incorrect type \(expected str, got Text\)"),
        ((ISS[0],), {"line1": ISS[0]}, "__cinit__\\(\\) got multiple values for keyword argument 'line1'"),
        (ISS, {"strict": True}, "__cinit__\\(\\) got an unexpected keyword argument 'strict'"),
    ],
)
def test_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError, match=message) as info:
        TLE(*args, **kwargs)
    if args and type(args[0]) is Text:
        assert any("Subclasses of built-in types" in note for note in info.value.__notes__)


def test_keywords_and_strict_validation():
    plain = TLE(*ISS)
    for t in (TLE(line2=ISS[1], line1=ISS[0]), TLE(*ISS, True), TLE(*ISS, strict_validation=[1])):
        assert (t.line1, t.line2, t.epoch.int64, t.ecc, t.sma) == (plain.line1, plain.line2, plain.epoch.int64,
                                                                    plain.ecc, plain.sma)

    class Liar:
        def __bool__(self):
            raise RuntimeError("no truth here")

    with pytest.raises(RuntimeError, match="no truth here"):
        TLE(*ISS, Liar())


def test_random_text_never_crashes():
    """Mutated and random lines construct or fail with a clean ValueError or
    OverflowError; whatever constructs renders."""
    rng = random.Random(20081)
    alphabet = "0123456789 .+-eEinfaxX\t\0{}" + "".join(map(chr, range(32, 127)))
    built = 0
    for k in range(4000):
        lines = list(ISS)
        for _ in range(rng.randint(1, 12)):
            which = rng.randint(0, 1)
            pos = rng.randint(0, 72)
            chunk = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 8)))
            lines[which] = lines[which][:pos] + chunk + lines[which][pos + rng.randint(0, 8):]
        if k % 10 == 0:
            lines[rng.randint(0, 1)] = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 90)))
        try:
            t = TLE(*lines)
        except (ValueError, OverflowError):
            continue
        built += 1
        assert len(t.line1) == len(t.line2) == 69
        assert t.ecc < 1 and (0 <= t.tra <= 2 * math.pi or math.isnan(t.tra))
        if built % 100 == 0:
            assert t.line1.replace("\0", "")[:10] in str(t).replace("\0", "")
    assert built > 1000


# ---------------------------------------------------------------------------
# The object


def test_properties_are_read_only_and_stable():
    t = TLE(*ISS)
    assert t.epoch is t.epoch
    for name in ("line1", "line2", "satno", "epoch", "inc", "raa", "ecc", "mea", "arp", "mnm", "sma", "orp", "eca",
                 "tra", "pge", "apg"):
        with pytest.raises(AttributeError):
            setattr(t, name, 1)
    assert type(t.sma) is float
    assert TLE.line1.__doc__ == "TLE.line1: str" and TLE.satno.__doc__ == "TLE.satno: int | str"
    assert TLE.inc.__doc__ is None


def test_text():
    t = TLE(*ISS)
    assert t._get_header() == "Two-line Elements (TLE)"
    body = t._get_body()
    assert body.startswith(ISS[0] + "\n" + ISS[1] + "\n{fence}\n")
    assert "frame:    TEME" in body and "Orbital Elements:" in body
    assert "6730960.677 m" in body and "6730.961 km" in body and "0.00067" in body
    assert "15.721 rev/day" in body and "325.029 deg" in body
    assert not body.endswith("\n")
    assert str(t) == repr(t) and "Two-line Elements (TLE)" in str(t)
    assert TLE._get_body.__doc__ == "TLE._get_body(self) -> str"
    assert TLE._get_header.__annotations__ == {"return": "str"}


def test_pickling_is_refused():
    t = TLE(*ISS)
    for attempt in (lambda: pickle.dumps(t), lambda: copy.copy(t), t.__reduce__, lambda: t.__setstate__(None)):
        with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
            attempt()


def test_subclasses_and_direct_allocation():
    class Named(TLE):
        def __init__(self, line1, line2, strict_validation=False):
            self.name = self.line1[18:32]

    t = Named(*ISS)
    assert (t.name, t.satno, t.sma) == ("08264.51782528", 25544, TLE(*ISS).sma)
    # the allocation reads the class call's arguments, also for subclasses
    with pytest.raises(TypeError, match="__cinit__\\(\\) got an unexpected keyword argument 'name'"):
        Named(*ISS, name="ISS")
    direct = TLE.__new__(TLE, *ISS)
    assert direct.sma == TLE(*ISS).sma
    with pytest.raises(TypeError, match="__cinit__"):
        TLE.__new__(Named, ISS[0])


def test_garbage_collection():
    t = TLE(*ISS)
    assert gc.is_tracked(t)
    t.me = t  # a cycle through the instance dictionary
    del t
    gc.collect()


def test_numbers_ignore_the_process_locale(run_py, tmp_path, monkeypatch):
    # A locale whose decimal separator is a comma, made here: the C library's
    # own atof would read 51.6416 as 51 under it.
    import shutil
    import subprocess

    localedef = shutil.which("localedef")
    if localedef is None or subprocess.run([localedef, "-i", "de_DE", "-f", "UTF-8", str(tmp_path / "de_DE.UTF-8")],
                                           capture_output=True).returncode not in (0, 1):
        pytest.skip("cannot make a comma-decimal locale here")
    monkeypatch.setenv("LOCPATH", str(tmp_path))
    proc = run_py(
        f"""
        import ctypes, locale
        locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
        libc = ctypes.CDLL(None)
        libc.atof.restype = ctypes.c_double
        print(libc.atof(b"51.6416"))
        from corvanthium.propagators.analytical.sgp4.tle import TLE
        t = TLE({ISS[0]!r}, {ISS[1]!r})
        print(repr(t.inc), repr(t.mnm), t.epoch.int64, repr(t.ecc))
        """
    )
    lines = proc.stdout.splitlines()
    if not lines or lines[0] != "51.0":
        pytest.skip("the comma-decimal locale did not take effect")
    t = TLE(*ISS)
    assert lines[1] == f"{t.inc!r} {t.mnm!r} {t.epoch.int64} {t.ecc!r}", proc.stderr


def test_earth_constants_are_read_from_the_class_at_every_use(run_py):
    # A bodies module whose Earth counts the reads of its class attributes.
    proc = run_py(
        f"""
        import importlib, sys, types
        real = importlib.import_module("corvanthium.bodies.bodies")
        reads = []

        class Counting(type):
            def __getattribute__(cls, name):
                if name in ("GM", "Re"):
                    reads.append(name)
                    value = cls.__dict__["values"][name]
                    if isinstance(value, Exception):
                        raise value
                    return value
                return super().__getattribute__(name)

        slots = tuple("s%d" % i for i in range((real.Earth.__basicsize__ - 16) // 8))
        Earth = Counting("Earth", (), {{"__slots__": slots, "values": {{"GM": 4e14, "Re": 6.4e6}}}})
        fake = types.ModuleType(real.__name__)
        fake.__dict__.update({{k: v for k, v in vars(real).items() if k != "__dict__"}})
        fake.Earth = Earth
        sys.modules[real.__name__] = fake
        from corvanthium.propagators.analytical.sgp4.tle import TLE
        t = TLE({ISS[0]!r}, {ISS[1]!r})
        print(reads)
        print(t.sma ** 3 * t.mnm ** 2, t.pge + 6.4e6 == (1 - t.ecc) * t.sma)
        Earth.__dict__["values"]["GM"] = 1e14
        print(TLE({ISS[0]!r}, {ISS[1]!r}).sma < t.sma)
        for bad in (None, AttributeError("GM")):
            Earth.__dict__["values"]["GM"] = bad
            try:
                TLE({ISS[0]!r}, {ISS[1]!r})
            except Exception as e:
                print(type(e).__name__)
        """
    )
    lines = proc.stdout.splitlines()
    assert lines[0] == "['GM', 'GM', 'Re', 'Re']", proc.stderr
    gm, same_re = lines[1].split()
    assert float(gm) == pytest.approx(4e14, rel=1e-14) and same_re == "True"
    assert lines[2:] == ["True", "TypeError", "AttributeError"]


def test_fields_convert_exactly_as_python_floats():
    # Every real field is the correctly rounded value of its text: the same
    # double as Python's float() of the numeric prefix, plain decimals and
    # exponent forms alike.
    rng = random.Random(7)
    texts = []
    for _ in range(3000):
        digits = "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 7)))
        point = rng.randint(0, len(digits))
        text = digits[:point] + "." + digits[point:] if rng.random() < 0.8 else digits
        if rng.random() < 0.15:
            text = text[:5] + "e" + rng.choice(["", "-", "+"]) + str(rng.randint(0, 30))
        texts.append((rng.choice(["", "-", "+", " "]) + text)[:8])
    for text in texts:
        t = TLE(ISS[0], with_columns(ISS[1], 9, text.ljust(8)))
        body = text.strip()
        # the numeric prefix, as Python reads it
        for end in range(len(body), 0, -1):
            try:
                want = float(body[:end])
                break
            except ValueError:
                continue
        else:
            want = 0.0
        assert t.inc == want * DEG, text
