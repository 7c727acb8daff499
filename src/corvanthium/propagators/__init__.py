"""Propagators: the base class ``Propagator``, ``SGP4`` and the two-body ``Keplerian``.

``Keplerian`` and ``SGP4`` are looked up on first use, so that the modules that
define propagators can import this package while they load.
"""

from corvanthium.propagators.propagators import Propagator

_LAZY = {
    "SGP4": "corvanthium.propagators.propagators",
    "Keplerian": "corvanthium.propagators.analytical.keplerian.keplerian",
}

__all__ = ["Propagator", "SGP4", "Keplerian"]


def __getattr__(name):
    if name not in _LAZY:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    try:
        module = importlib.import_module(_LAZY[name])
    except ImportError as exc:
        raise ImportError(f"{name} is not available: its module {_LAZY[name]} cannot be imported ({exc})",
                          name=_LAZY[name]) from exc
    value = getattr(module, name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
