import subprocess
import sys


def test_modules_load_in_fresh_interpreter():
    code = (
        "import corvanthium.mathtools.numaux.numaux, corvanthium.mathtools.vecops.vecops, "
        "corvanthium.mathtools.matrix.matrix, corvanthium.time.time, corvanthium._runtime_probe"
    )
    subprocess.run([sys.executable, "-c", code], check=True)
