"""Celestial bodies at an epoch: the Earth, the Sun and the Moon."""
