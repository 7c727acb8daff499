"""Package names bound on first use.

A package's ``__init__`` imports nothing of its own: importing one submodule
(``corvanthium.mathtools.vecops.vecops``, say) then loads only what that submodule
needs, not its siblings and their dependencies (SciPy for numaux).
"""

import importlib
import sys


def lazy_exports(package, exports):
    """``__getattr__`` and ``__dir__`` for the package named ``package`` whose public
    names ``exports`` maps to the modules that define them."""

    def __getattr__(name):
        path = exports.get(name)
        if path is None:
            raise AttributeError(f"module {package!r} has no attribute {name!r}")
        value = getattr(importlib.import_module(path), name)
        setattr(sys.modules[package], name, value)
        return value

    def __dir__():
        return sorted(set(vars(sys.modules[package])) | set(exports))

    return __getattr__, __dir__
