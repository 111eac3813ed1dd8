#include "video/Clip.h"
