#pragma once
// The look the presenter saved last time (".session.json"): start-up applies it to the engine-wide
// chroma settings before the command server can change them.
struct SessionConfig;
class ChromaKeyProcessor;
class AppContext;

namespace pexon::app {

// Applies the saved green screen, colour values, key colour and Auto-fill area to the context's
// chroma settings under its chroma lock. A saved "virtual" green screen that the person matte
// cannot serve starts as none; a saved Auto-fill area that is refused starts with Auto-fill off.
void ApplySavedLook(const SessionConfig& session, ChromaKeyProcessor& keyer, AppContext& app);

}  // namespace pexon::app
