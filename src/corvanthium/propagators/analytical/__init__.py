"""Analytical propagators and the element sets they start from."""
