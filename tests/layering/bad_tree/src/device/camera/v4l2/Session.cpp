#include "pipeline/CameraJpegDecoder.h"
#include "platform/Leans.h"
