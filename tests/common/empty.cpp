// Keeps the helper library non-empty while no shared helper exists yet.
