"""With assertions disabled (python -O) the shape preconditions are not asserted, but
no call may read or write past an array: it raises ValueError instead."""

import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import corvanthium.state.coe as coe

SCRIPT = textwrap.dedent(
    """
    import json
    import numpy as np
    import corvanthium.state.coe as coe

    rng = np.random.default_rng(3)
    r = rng.normal(size=(3, 4)) * 7e6
    v = rng.normal(size=(3, 4)) * 7e3
    cases = {
        "debug": lambda: __debug__,
        "extra_columns": lambda: coe.coe_from_sv(r, v).tobytes() == coe.coe_from_sv(r[:, :3], v[:, :3]).tobytes(),
        "extra_rows_of_v": lambda: coe.coe_from_sv(r[:2, :3], v[:, :3]).tobytes() == coe.coe_from_sv(r[:2, :3], v[:2, :3]).tobytes(),
        "short_v": lambda: coe.coe_from_sv(r[:, :3], v[:2, :3]),
        "narrow_r": lambda: coe.coe_from_sv(r[:, :2], v[:, :3]),
        "narrow_v": lambda: coe.coe_from_sv(r[:, :3], v[:, :2]),
        "three_dims": lambda: coe.coe_from_sv(r[:, :3, None], v[:, :3, None]),
        "single_of_four": lambda: coe.coe_from_sv(np.ones(4), np.ones(4)),
        "short_ecc": lambda: coe.eca_from_mea(np.ones(3), np.full(2, 0.1)),
        "short_ecc_tra": lambda: coe.mea_from_tra(np.ones(3), np.full(2, 0.1)),
        "short_ecc_list": lambda: coe.eca_from_mea(np.ones(3), [0.1, 0.1]),
        "ecc_list": lambda: coe.eca_from_mea(np.ones(2), [0.1, 0.2]).tolist() == [coe.eca_from_mea(1.0, 0.1), coe.eca_from_mea(1.0, 0.2)],
        "long_ecc": lambda: coe.eca_from_mea(np.ones(2), np.full(3, 0.1)).tolist() == coe.eca_from_mea(np.ones(2), 0.1).tolist(),
        "zero_dim": lambda: coe.eca_from_mea(np.array(1.0), 0.1),
        "two_dim": lambda: coe.tra_from_eca(np.ones((2, 2)), 0.1),
        "two_dim_ecc": lambda: coe.tra_from_eca(0.5, np.ones((2, 2))),
        "period_two_dim": lambda: coe.orp_from_sma(np.ones((2, 2))),
    }
    out = {}
    for name, case in cases.items():
        try:
            out[name] = ["ok", case()]
        except Exception as exc:
            out[name] = [type(exc).__name__, str(exc)]
    print(json.dumps(out))
    """
)


@pytest.fixture(scope="module")
def results():
    out = subprocess.run([sys.executable, "-O", "-c", SCRIPT], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_assertions_are_off(results):
    assert results["debug"] == ["ok", False]


@pytest.mark.parametrize("case", ["extra_columns", "extra_rows_of_v", "long_ecc", "ecc_list"])
def test_surplus_data_is_ignored(results, case):
    assert results[case] == ["ok", True]


@pytest.mark.parametrize(
    "case, text",
    [
        ("short_v", "coe_from_sv() needs r and v of shape (N, 3) or (3,), got shapes (3, 3) and (2, 3)"),
        ("narrow_r", "coe_from_sv() needs r and v of shape (N, 3) or (3,), got shapes (3, 2) and (3, 3)"),
        ("narrow_v", "coe_from_sv() needs r and v of shape (N, 3) or (3,), got shapes (3, 3) and (3, 2)"),
        ("three_dims", "coe_from_sv() needs r and v of shape (N, 3) or (3,), got shapes (3, 3, 1) and (3, 3, 1)"),
        ("single_of_four", "cannot reshape array of size 4 into shape (1,3)"),
        ("short_ecc", "eca_from_mea(): ecc has 2 elements, fewer than the 3 of mea"),
        ("short_ecc_tra", "mea_from_tra(): ecc has 2 elements, fewer than the 3 of tra"),
        ("short_ecc_list", "eca_from_mea(): ecc has 2 elements, fewer than the 3 of mea"),
        ("zero_dim", "Buffer has wrong number of dimensions (expected 1, got 0)"),
        ("two_dim", "Buffer has wrong number of dimensions (expected 1, got 2)"),
        ("two_dim_ecc", "Buffer has wrong number of dimensions (expected 1, got 2)"),
        ("period_two_dim", "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ],
)
def test_bad_shapes_raise_value_error(results, case, text):
    assert results[case] == ["ValueError", text]


class LyingLength:
    """Claims more elements than the array it converts to."""

    ndim = 1
    shape = (10,)

    def __array__(self, dtype=None, copy=None):
        return np.ones(3)

    def __getitem__(self, i):
        return 1.0


def test_a_count_beyond_the_result_is_refused():
    with pytest.raises(ValueError, match="reports 10 elements but converts to an array of 3"):
        coe.orp_from_sma(LyingLength())


@pytest.mark.skipif(sys.version_info < (3, 12), reason="__buffer__ needs Python 3.12")
def test_a_record_count_beyond_the_buffer_is_refused():
    records = np.zeros(3, coe.COE_dt)

    class LyingRecords:
        shape = (10,)

        def __buffer__(self, flags):
            return memoryview(records)

    with pytest.raises(ValueError, match="reports 10 records but its buffer holds 3"):
        coe.sv_from_coe(LyingRecords())
