// control_limits
