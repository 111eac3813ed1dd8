#pragma once
// The recorded-part timelines of the compositor's shown scene: the one instance the engine keeps,
// named so that the command server can reach it through a forward declaration.
#include "composite/CompositeEngine.h"
#include "composite/PartTimelines.h"

class ScenePartTimelines
    : public pexon::recording::PartTimelines<CompositeEngine::SceneTimeline, CompositeEngine::SceneCue> {
 public:
  using PartTimelines::PartTimelines;
};
