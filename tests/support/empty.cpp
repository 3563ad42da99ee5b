// Intentionally empty: keeps the fakes library buildable before any fake exists.
