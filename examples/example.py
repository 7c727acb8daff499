"""A short tour of corvanthium's numeric core.

Run with `./dev example`.
"""

import ctypes

import numpy as np

from corvanthium.mathtools import find_minima
from corvanthium.mathtools.matrix.matrix import exp
from corvanthium.mathtools.numaux import numaux
from corvanthium.time import Time


def c_entry(module, name, restype, *argtypes):
    """A C entry of a compiled module, through its published capsule."""
    capsule = module.__pyx_capi__[name]
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    address = get_pointer(capsule, get_name(capsule))
    return ctypes.CFUNCTYPE(restype, *argtypes)(address)


def main():
    atan2_asymmetric = c_entry(numaux, "atan2_asymmetric", ctypes.c_double, ctypes.c_double, ctypes.c_double)
    print("Angles folded onto [0, 2*pi]:")
    for y, x in [(1.0, 0.0), (-1.0, 0.0), (-1.0, -1.0), (-0.0, -1.0)]:
        print(f"  atan2_asymmetric({y:5}, {x:5}) = {atan2_asymmetric(y, x)!r}")

    rotation = np.array([[0.0, 1.0], [-1.0, 0.0]])
    print("\nexp of the rotation generator [[0, 1], [-1, 0]] (cos 1, sin 1):")
    print(exp(rotation))

    t = Time.range(start="2025-01-01", end="2025-01-02", n_points=1000)
    signal = np.cos(np.linspace(0.0, 10.0 * np.pi, t.size))
    t_min, s_min = find_minima(t, signal, distance=10)
    print(f"\nMinima of five periods of a cosine over one day ({t_min.size} found):")
    for i in range(t_min.size):
        print(f"  {t_min[i]!r}  value {s_min[i]:.12f}")


if __name__ == "__main__":
    main()
