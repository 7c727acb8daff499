"""State transition matrices of linear variational equations."""
