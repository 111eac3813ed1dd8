#include "app/AppContext.h"

AppContext::AppContext() : engineEvents(std::make_shared<pexon::events::EngineEvents>()) {}

AppContext::~AppContext() = default;
