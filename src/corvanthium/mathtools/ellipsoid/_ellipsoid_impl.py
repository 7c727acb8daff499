"""Behaviour of ``Ellipsoid`` (installed on the compiled class at load)."""


def install(module):
    pass
