"""The README's example runs end to end from a copy outside the repository,
finds its burn with the maneuver solver and writes its picture, its time axis in
plain UTC; the README's code block runs as written."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
from scipy.integrate import solve_ivp
from sgp4.api import WGS72, Satrec

from support import TESTS

ROOT = Path(__file__).resolve().parents[1]
EXAMPLE = ROOT / "examples" / "example.py"
README = ROOT / "README.md"

# The child reports the time-axis label of every figure it saves.
RUN = """
import runpy, sys
import matplotlib
matplotlib.use("Agg")
from matplotlib.figure import Figure
save = Figure.savefig
def savefig(self, *args, **kwargs):
    print("x label:", self.axes[-1].get_xlabel())
    return save(self, *args, **kwargs)
Figure.savefig = savefig
sys.argv = ["example", {picture!r}]
runpy.run_path({example!r}, run_name="__main__")
"""

ISS = ("1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  2927",
       "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537")


def run_outside(code, cwd):
    """Runs `code` in a fresh interpreter in `cwd`, with the installed package
    and nothing of the repository (not the tests' helpers) on its path."""
    paths = os.environ.get("PYTHONPATH", "").split(os.pathsep)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in paths if p and Path(p).resolve() != TESTS))
    proc = subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def two_body_vs_j2_gap_km(hours=3.0):
    """How far two-body motion drifts from two-body motion with J2 (WGS72) in
    `hours`, both integrated numerically from the ISS's SGP4 state at its epoch:
    the Earth's flattening, which SGP4 models (beside drag and higher zonal
    terms, which are small over hours) and two-body motion leaves out."""
    gm, re_, j2 = 398600.8e9, 6378135.0, 0.001082616
    _, r, v = Satrec.twoline2rv(*ISS, WGS72).sgp4_tsince(0.0)

    def motion(_, y, j2):
        r = y[:3]
        rn = np.linalg.norm(r)
        zz = 5.0 * (r[2] / rn) ** 2
        a = -gm * r / rn**3 - 1.5 * j2 * gm * re_**2 / rn**5 * r * np.array([1.0 - zz, 1.0 - zz, 3.0 - zz])
        return np.concatenate([y[3:], a])

    y0 = np.concatenate([r, v]) * 1e3
    ends = [solve_ivp(motion, (0.0, hours * 3600.0), y0, args=(k,), method="DOP853", rtol=1e-11, atol=1e-6).y[:3, -1]
            for k in (0.0, j2)]
    return np.linalg.norm(ends[1] - ends[0]) / 1e3


def test_example_runs_from_a_copy_and_writes_the_picture(tmp_path):
    copy = tmp_path / "example.py"
    shutil.copy(EXAMPLE, copy)
    picture = tmp_path / "orbit.png"
    lines = run_outside(RUN.format(picture=str(picture), example=str(copy)), tmp_path)
    assert lines[-1] == f"plot written to {picture}"
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "x label: minutes after 2008-09-20 12:25:40 UTC" in lines
    gap = next(line for line in lines if line.startswith("two-body vs SGP4 after 3 h:"))
    # Two-body motion drifts from SGP4 by the Earth's flattening: about 93 km
    # along the track after two revolutions. Drag (small for this element set),
    # higher zonal terms and SGP4's own theory account for a kilometre or so.
    expected = two_body_vs_j2_gap_km()
    assert 0.8 * expected < float(gap.split(":")[1].split()[0]) < 1.25 * expected
    altitude = next(line for line in lines if line.startswith("latitude"))
    assert "51.8" in altitude  # the inclination bounds the latitude
    # The solver's two trajectories meet where the burn was made, and differ
    # there by the burn's velocity change.
    k = next(i for i, line in enumerate(lines) if line.startswith("maneuver solver:"))
    found, made = map(float, re.search(r"meet ([\d.]+) s after .* \(burn made at ([\d.]+) s\)", lines[k]).groups())
    assert made == 1234.5 and abs(found - made) <= 0.1
    gap, dv, burn = re.search(r"\|dr\| = ([\d.]+) m and dv = (\[.*?\]) m/s, .*\(burn (\[.*?\]) m/s\)",
                              lines[k + 1]).groups()
    dv, burn = ([float(c) for c in text.strip("[]").split(",")] for text in (dv, burn))
    assert float(gap) < 0.01
    assert all(abs(a - b) <= 1.5e-3 for a, b in zip(dv, burn, strict=True))
    assert abs(sum(c * c for c in burn) ** 0.5 - 0.5) < 2e-3


def test_the_readme_code_runs(tmp_path):
    blocks = re.findall(r"^```python\n(.*?)^```$", README.read_text(), re.MULTILINE | re.DOTALL)
    assert len(blocks) == 1
    lines = run_outside(blocks[0], tmp_path)
    # The ISS's first state is at 51.5 deg N, 355 km up.
    lon, lat, alt = map(float, re.fullmatch(r"ground track from (\S+) deg E, (\S+) deg N, (\S+) km", lines[0]).groups())
    assert -180.0 <= lon <= 180.0 and abs(lat - 51.46) < 0.05 and 340.0 < alt < 370.0
    # The burn, 1234.5 s in, to the grid's 10 s, with its 0.5 m/s.
    burn = re.fullmatch(r"burn found (\S+) s after the first state, \|dv\| = (\S+) m/s", lines[1])
    found, dv = map(float, burn.groups())
    assert abs(found - 1234.5) <= 5.0 and abs(dv - 0.5) < 2e-3
