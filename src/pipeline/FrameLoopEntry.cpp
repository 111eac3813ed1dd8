/*
 * Runs the frame loop with the standard compose, readback-delivery and idle handlers as its tick
 * outputs.
 */
#include "pipeline/FrameLoop.h"
#include "pipeline/FrameTick.h"

namespace pexon::frame {

bool RunFrameLoop(const FrameLoopContext& context) {
  return RunFrameLoopWith(context, TickOutputs{&ComposeAndHandOut, &DeliverReadback, &ServeIdleOutputs});
}

}  // namespace pexon::frame
