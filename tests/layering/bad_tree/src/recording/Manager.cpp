#include "main/factories/DeviceFactories.h"
#include "device/camera/v4l2/Session.h"
