#pragma once
// The ink side of frame composition.
#include "composite/AssetLayer.h"
#include "ink/InkBoard.h"
#include "platform/gpu/GpuTypes.h"

namespace pexon::composite {

// The document page of `layer` as the frame draws it at `drawn`: the page's content rectangle
// scaled from the layer's size to the drawn size, and the part of it inside the drawn rectangle.
// The layer has an ink page and a positive size.
pexon::ink::PageRect InkPageRect(const AssetLayer& layer, const GPULayerInput& drawn);

}  // namespace pexon::composite
