#include "logging/Log.h"
#include "chroma/ChromaKeyParams.h"
#include <perf/FrameStats.h>
#include "perf/Spans.h"
#include "util/TimeUs.h"
