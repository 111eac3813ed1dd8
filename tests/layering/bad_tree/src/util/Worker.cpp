#include "platform/Threads.h"
#include "logging/Log.h"
