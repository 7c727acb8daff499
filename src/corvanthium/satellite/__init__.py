"""Satellites (module `satellite`): an orbiting object's epoch, name and description, `Satellite`."""
