/*
 * Gives the abstract Stream and ScreenServer interfaces their defaulted virtual destructors.
 */
#include "platform/screen/ScreenServer.h"

namespace pexon::screen {

Stream::~Stream() = default;
ScreenServer::~ScreenServer() = default;

}  // namespace pexon::screen
