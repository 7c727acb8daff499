"""Space situational awareness: the maneuver solver (`maneuver_solver`)."""
