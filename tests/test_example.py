"""The README's example runs end to end, finds its burn with the maneuver
solver and writes its picture, its time axis in plain UTC."""

import re
from pathlib import Path

from support import output, run_python

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "example.py"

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


def test_example_runs_and_writes_the_picture(tmp_path):
    picture = tmp_path / "orbit.png"
    lines = output(run_python(RUN.format(picture=str(picture), example=str(EXAMPLE))))
    assert lines[-1] == f"plot written to {picture}"
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "x label: minutes after 2008-09-20 12:25:40 UTC" in lines
    gap = next(line for line in lines if line.startswith("two-body vs SGP4 after 3 h:"))
    # two-body motion drifts from SGP4 by tens of kilometres over two revolutions
    assert 1.0 < float(gap.split(":")[1].split()[0]) < 1000.0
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
