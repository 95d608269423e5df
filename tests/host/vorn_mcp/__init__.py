"""Stand-in for the host package: only what the native module relies on."""
