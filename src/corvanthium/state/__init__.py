"""States of orbiting objects: classical orbital elements and their conversions."""
