"""SP ephemeris files (read_sp_ephemeris_file), and the load / save pair."""

import os
from pathlib import Path

import numpy as np
import pandas
import pytest

from corvanthium.frames.frames import TEME
from corvanthium.state.ephemeris import StateVectorEphemeris, load, read_sp_ephemeris_file, save

HEADER = "created:2024-001T00:00:00 UTC  ephemeris_start:2024-001 stop:2024-002 step:60 EphemerisType:SP\n"
TAIL = "  1.0e-3 2.0e-3 3.0e-3 4.0e-3"  # the four last tokens, never read


def record(stamp, r_km, v_km_s, extra=""):
    position = f"{stamp} {r_km[0]:.6f} {r_km[1]:.6f} {r_km[2]:.6f}{extra}{TAIL}\n"
    velocity = f"{stamp} {v_km_s[0]:.9f} {v_km_s[1]:.9f} {v_km_s[2]:.9f}{extra}{TAIL}\n"
    return position + velocity


STAMPS = ["24001000000.000", "24001000100.000", "24001000200.500", "24032123456.250"]
EXPECTED = np.array(
    ["2024-01-01T00:00:00", "2024-01-01T00:01:00", "2024-01-01T00:02:00.5", "2024-02-01T12:34:56.25"],
    dtype="datetime64[ns]",
)
R_KM = np.array([[7000.125, -12.5, 3.25], [6999.5, 440.0, 3.0], [6998.0, 890.75, 2.5], [-42164.0, 0.001, 1e-6]])
V_KM_S = np.array([[0.1, 7.5, 1.0], [-0.45, 7.49, 0.99], [-0.9, 7.45, 0.98], [0.0, -3.0747, 1e-9]])


def write(path, trailer_lines=1, records=None, extra=""):
    records = records if records is not None else len(STAMPS)
    text = HEADER + "".join(record(STAMPS[k], R_KM[k], V_KM_S[k], extra) for k in range(records))
    text += "".join(f"trailer line {k}\n" for k in range(trailer_lines))
    path.write_text(text)
    return path


@pytest.fixture
def sp_file(tmp_path):
    return write(tmp_path / "sat.e")


def test_records_become_a_teme_ephemeris_in_si_units(sp_file):
    eph = read_sp_ephemeris_file(sp_file)
    assert type(eph) is StateVectorEphemeris and eph.frame is TEME and eph.size == 4
    np.testing.assert_allclose(eph.r, R_KM * 1000.0, rtol=1e-15)
    np.testing.assert_allclose(eph.v, V_KM_S * 1000.0, rtol=1e-15)
    np.testing.assert_array_equal(eph.epoch.int64, EXPECTED.astype(np.int64))
    assert np.isnan(eph.mass).all()


@pytest.mark.parametrize("trailer_lines, size", [(0, 3), (1, 4), (2, 4)])
def test_record_count_is_half_the_lines_less_one(tmp_path, trailer_lines, size):
    # Without a trailer the last record is not read; a second trailing line changes nothing.
    eph = read_sp_ephemeris_file(write(tmp_path / "sat.e", trailer_lines))
    assert eph.size == size
    np.testing.assert_allclose(eph.r, R_KM[:size] * 1000.0, rtol=1e-15)


def test_three_trailing_lines_read_as_one_more_record(tmp_path):
    path = tmp_path / "sat.e"
    path.write_text(HEADER + record(STAMPS[0], R_KM[0], V_KM_S[0]) + "x 1 2 3 a b c d\n24001000500.000 4 5 6 a b c d\nend\n")
    eph = read_sp_ephemeris_file(path)
    assert eph.size == 2
    np.testing.assert_array_equal(eph.r[1], [1000.0, 2000.0, 3000.0])
    np.testing.assert_array_equal(eph.v[1], [4000.0, 5000.0, 6000.0])


@pytest.mark.parametrize("text", [HEADER + "x\n", HEADER + "one record line only\n" + "trailer\n"])
def test_two_or_three_lines_give_an_empty_ephemeris(tmp_path, text):
    path = tmp_path / "short.e"
    path.write_text(text)
    eph = read_sp_ephemeris_file(str(path))
    assert eph.size == 0 and eph.r.shape == (0, 3)


def test_extra_columns_and_the_first_position_token_are_ignored(tmp_path):
    plain = read_sp_ephemeris_file(write(tmp_path / "a.e"))
    wide = read_sp_ephemeris_file(write(tmp_path / "b.e", extra=" 99.0 -1e30 not-a-number"))
    np.testing.assert_array_equal(wide.r, plain.r)
    np.testing.assert_array_equal(wide.v, plain.v)


def test_year_digits_always_mean_this_century(tmp_path):
    path = tmp_path / "y.e"
    path.write_text(HEADER + record("99365235959.999", R_KM[0], V_KM_S[0]) + record("00001000000.000", R_KM[1], V_KM_S[1]) + "end\n")
    eph = read_sp_ephemeris_file(path)
    np.testing.assert_array_equal(
        eph.epoch.int64, np.array(["2099-12-31T23:59:59.999", "2000-01-01"], dtype="datetime64[ns]").astype(np.int64))


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize(
    "bad_line, line_number, error",
    [
        ("pos 1 2 3 4 5 6\n", 2, "line 2: a record line needs at least 8 columns, got 7"),
        (None, 3, "line 3: a record line needs at least 8 columns, got 4"),
    ],
)
def test_record_lines_with_too_few_columns_name_file_and_line(tmp_path, bad_line, line_number, error):
    path = tmp_path / "broken.e"
    lines = (HEADER + record(STAMPS[0], R_KM[0], V_KM_S[0]) + "end\n").splitlines(keepends=True)
    lines[line_number - 1] = bad_line if bad_line else "24001000000.000 1 2 3\n"
    path.write_text("".join(lines))
    before = open_descriptors()
    with pytest.raises(ValueError) as info:
        read_sp_ephemeris_file(path)
    assert str(info.value) == f"SP ephemeris file '{path}', {error}"
    assert open_descriptors() == before  # the file is closed on failure


@pytest.mark.parametrize(
    "position, velocity, message",
    [
        ("x 7000 abc 1 a b c d", "24001000000.000 1 2 3 a b c d", "could not convert string to float: 'abc'"),
        ("x 7000 1 1 a b c d", "2401X000000.000 1 2 3 a b c d", "2401X000000.000"),  # epoch that does not parse
    ],
)
def test_malformed_records_raise_value_error_and_close_the_file(tmp_path, position, velocity, message):
    path = tmp_path / "bad.e"
    path.write_text(HEADER + position + "\n" + velocity + "\nend\n")
    before = open_descriptors()
    with pytest.raises(ValueError, match=message):
        read_sp_ephemeris_file(path)
    assert open_descriptors() == before


def test_numbers_are_read_as_float_reads_them(tmp_path):
    path = tmp_path / "n.e"
    path.write_text(HEADER + "x 1_000 +2.5E1 -.5 a b c d\n24001000000.000 inf -0 1e-3 a b c d\nend\n")
    eph = read_sp_ephemeris_file(path)
    np.testing.assert_array_equal(eph.r[0], [1.0e6, 2.5e4, -500.0])
    np.testing.assert_array_equal(eph.v[0], [np.inf, 0.0, 1.0])


def test_missing_files_and_directories_are_not_found(tmp_path):
    for target in (tmp_path / "none.e", tmp_path):
        with pytest.raises(FileNotFoundError) as info:
            read_sp_ephemeris_file(target)
        assert str(info.value) == f"File '{target}' not found."


def test_a_one_line_file_is_refused(tmp_path):
    path = tmp_path / "one.e"
    path.write_text(HEADER)
    with pytest.raises(ValueError, match="negative dimensions"):
        read_sp_ephemeris_file(path)


def test_arguments(sp_file):
    assert read_sp_ephemeris_file(filepath=str(sp_file)).size == 4
    with pytest.raises(TypeError, match=r"read_sp_ephemeris_file\(\) takes exactly 1 positional argument \(0 given\)"):
        read_sp_ephemeris_file()
    with pytest.raises(TypeError):
        read_sp_ephemeris_file(3.5)  # Path refuses it
    assert read_sp_ephemeris_file.__doc__.startswith(
        "read_sp_ephemeris_file(filepath: Path | str) -> StateVectorEphemeris\n\n"
        "Read a Space-Track SP ephemeris file and convert it to a :class:`StateVectorEphemeris`.")


def test_load_and_save_are_not_available(sp_file):
    eph = read_sp_ephemeris_file(sp_file)
    with pytest.raises(NotImplementedError):
        load(sp_file)
    with pytest.raises(NotImplementedError):
        save(eph, Path("anywhere"))
    for bad, got in ((None, "NoneType"), (3, "int")):
        with pytest.raises(TypeError, match=rf"Argument 'ephmeris' has incorrect type \(expected "
                                            rf"corvanthium.state.ephemeris.Ephemeris, got {got}\)"):
            save(bad, "anywhere")
    with pytest.raises(TypeError, match=r"save\(\) takes exactly 2 positional arguments \(1 given\)"):
        save(eph)
    assert save.__doc__.startswith("save(Ephemeris ephmeris: Ephemeris, path: Path | str) -> None")
    assert load.__doc__.startswith("load(path: Path | str) -> Ephemeris")


@pytest.mark.parametrize(
    "stamps",
    [
        ["24060120000.123456", "24366235959.5", "23365000000.000001"],  # leap day, last day of a leap year
        ["24001000000.000", "24001000001.1234567"],  # nanosecond digits
        ["24001000000.000", "24001000000"],  # no fraction
    ],
)
def test_epochs_read_as_pandas_reads_them(tmp_path, stamps):
    path = tmp_path / "e.e"
    path.write_text(HEADER + "".join(record(s, R_KM[0], V_KM_S[0]) for s in stamps) + "end\n")
    try:
        expected = pandas.to_datetime(["20" + s for s in stamps], format="%Y%j%H%M%S.%f")
    except ValueError:
        with pytest.raises(ValueError):
            read_sp_ephemeris_file(path)
        return
    eph = read_sp_ephemeris_file(path)
    np.testing.assert_array_equal(eph.epoch.int64, expected.to_numpy().astype("datetime64[ns]").astype(np.int64))


# Every code point str.split() splits at, beyond ASCII's blank and tab.
BLANKS = [chr(c) for c in range(0x110000) if chr(c).isspace() and chr(c) not in "\n\r"]


@pytest.mark.parametrize("blank", BLANKS, ids=[f"U+{ord(b):04X}" for b in BLANKS])
def test_record_lines_split_at_every_blank_of_str_split(tmp_path, blank):
    def line(stamp, values):
        text = blank.join([stamp, *(repr(float(x)) for x in values), "a", "b", "c", "d"])
        assert text.split() == [stamp, *(repr(float(x)) for x in values), "a", "b", "c", "d"]
        return text + "\n"

    text = HEADER + "".join(line(STAMPS[k], R_KM[k]) + line(STAMPS[k], V_KM_S[k]) for k in range(2)) + "end\n"
    path = tmp_path / "sat.e"
    path.write_bytes(text.encode("utf-8"))
    eph = read_sp_ephemeris_file(path)
    np.testing.assert_array_equal(eph.r, R_KM[:2] * 1000.0)
    np.testing.assert_array_equal(eph.v, V_KM_S[:2] * 1000.0)
    np.testing.assert_array_equal(eph.epoch.int64, EXPECTED[:2].astype(np.int64))
