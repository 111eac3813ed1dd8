#include "audio/Mixer.h"
