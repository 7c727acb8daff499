"""The README's example runs end to end and writes its picture."""

from pathlib import Path

from support import output, run_python

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "example.py"


def test_example_runs_and_writes_the_picture(tmp_path):
    picture = tmp_path / "orbit.png"
    proc = run_python(f"import runpy, sys; sys.argv = ['example', {str(picture)!r}]; "
                      f"runpy.run_path({str(EXAMPLE)!r}, run_name='__main__')")
    lines = output(proc)
    assert lines[-1] == f"plot written to {picture}"
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    gap = next(line for line in lines if line.startswith("two-body vs SGP4 after 3 h:"))
    # two-body motion drifts from SGP4 by tens of kilometres over two revolutions
    assert 1.0 < float(gap.split(":")[1].split()[0]) < 1000.0
    altitude = next(line for line in lines if line.startswith("latitude"))
    assert "51.8" in altitude  # the inclination bounds the latitude
