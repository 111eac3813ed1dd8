#include "logging/Log.h"
#include "chroma/ChromaKeyParams.h"
#include <perf/FrameStats.h>
#include "spans/Spans.h"
#include "util/TimeUs.h"
