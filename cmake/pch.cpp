// Holds the engine's precompiled header; every target reuses it.
