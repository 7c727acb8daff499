"""Propagators: the base class ``Propagator``, ``SGP4`` and the two-body ``Keplerian``.

The names are bound on first use, so that the modules that define propagators
can import this package while they load, in either order.
"""

from corvanthium._lazy import lazy_exports

__all__ = ["Propagator", "SGP4", "Keplerian"]

__getattr__, __dir__ = lazy_exports(
    __name__,
    {
        "Propagator": "corvanthium.propagators.propagators",
        "SGP4": "corvanthium.propagators.propagators",
        "Keplerian": "corvanthium.propagators.analytical.keplerian.keplerian",
    },
)
