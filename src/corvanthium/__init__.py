"""corvanthium: astrodynamics for Python, with its kernels in C++."""
