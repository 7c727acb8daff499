"""Scenarios (module `scenario`): an epoch with the Sun, the Moon and the Earth at it, `Scenario`."""
