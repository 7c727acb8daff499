"""Imports in legacy sub-interpreters: a module belongs to one interpreter of the
process, and an import that is refused or fails elsewhere leaves it importable
where it is allowed. Each case runs in a fresh interpreter."""

import pytest

from support import output

pytest.importorskip("_testcapi", reason="needs the interpreter's C-API test module")

# Runs `code` in a legacy sub-interpreter (sharing the main interpreter's GIL)
# and prints what the import there gave.
SUB = '''
import _testcapi
_testcapi.run_in_subinterp({code!r})
'''


def in_sub(code):
    return SUB.format(code=code)


FAILING_IMPORT = """
import warnings
warnings.simplefilter("error")  # NumPy's sub-interpreter warning fails the import
try:
    import {module}
    print("sub: loaded")
except ImportError as e:
    print("sub: ImportError")
"""

MAIN_USE = """
import sys
import numpy as np
import corvanthium.mathtools.matrix.matrix as matrix
from corvanthium.utils.representable import Representable
registry = sys.modules["_corvanthium_runtime_v1"]
print("main:", matrix.exp(np.zeros((2, 2))).tolist(), Representable._create_formatted_form({"a": 1}))
print("main:", type(matrix.exp) is registry.function, type(Representable._create_formatted_form) is registry.function)
try:
    matrix.exp(np.zeros(3))
except ValueError as e:
    print("main:", type(e).__name__, e.__traceback__.tb_next is not None)
"""


@pytest.mark.parametrize("module", ["corvanthium.mathtools.matrix.matrix", "corvanthium.utils.representable"])
def test_failed_import_in_a_sub_interpreter_leaves_the_module_importable_in_the_main_one(run_py, module):
    # NumPy itself loads in one interpreter only: the main one has it first.
    lines = output(run_py("import numpy\n" + in_sub(FAILING_IMPORT.format(module=module)) + MAIN_USE))
    assert lines == [
        "sub: ImportError",
        "main: [[1.0, 0.0], [0.0, 1.0]] a:    1",
        "main: True True",
        "main: ValueError True",
    ]


def test_import_in_a_sub_interpreter_is_refused_once_the_main_one_has_the_module(run_py):
    code = (
        "import corvanthium.mathtools.matrix.matrix\n"
        + in_sub(
            "try:\n"
            "    import corvanthium.mathtools.matrix.matrix\n"
            "except ImportError as e:\n"
            "    print('sub:', e)\n"
        )
        + MAIN_USE
    )
    lines = output(run_py(code))
    assert lines[0] == (
        "sub: Interpreter change detected - this module can only be loaded into one interpreter per process."
    )
    assert lines[1:] == ["main: [[1.0, 0.0], [0.0, 1.0]] a:    1", "main: True True", "main: ValueError True"]
