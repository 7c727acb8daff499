"""Two-line element sets (module `tle`): one element set, `TLE`, and one satellite's collection, `ELSET`."""
