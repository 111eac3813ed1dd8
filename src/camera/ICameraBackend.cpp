/*
 * Default bodies: an empty format text and a fixed backend id.
 */
#include "camera/ICameraBackend.h"

ICameraBackend::~ICameraBackend() = default;

std::string ICameraBackend::getCurrentCameraFormat() const { return {}; }

std::string ICameraBackend::captureBackendId() const { return "avfoundation"; }
