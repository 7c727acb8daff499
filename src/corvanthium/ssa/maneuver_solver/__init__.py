"""Maneuver solver (module `solver`): `ManeuverSolver`, `ManeuverSolution`."""
