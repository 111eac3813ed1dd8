/*
 * Holds fixed message texts as compile-time constants for other code to print; kEngineStops starts
 * with a semicolon so it can be appended to another message, and kListening ends at the colon so a
 * port number can follow.
 */
#pragma once
// Shared texts of start-up, host and fatal lines.
namespace pexon::engine_log {
inline constexpr const char* kWaitsForLock =
    "the engine waits for the engine before it to let go of its storage";
inline constexpr const char* kEngineStops = "; the engine stops";
inline constexpr const char* kTemplateConfigUnreadable = "Failed to load template_config.json";
inline constexpr const char* kBadCommandLine =
    "Usage: [--fps F] [--print-every N] [--legacy-vcam] [--font-dir DIR]";
inline constexpr const char* kCompositeInitFailed = "CompositeEngine init failed";
inline constexpr const char* kListening = "the engine listens on 127.0.0.1:";
}  // namespace pexon::engine_log
