// The ink layer of the composed frame: the board's update once per tick, the view the frame shows,
// and the board's picture as the last input of the frame.
#include <chrono>
#include <cmath>

#include "composite/CompositeEngine.h"
#include "composite/CompositeInk.h"
#include "composite/sources/ImageSources.h"

namespace pexon::composite {

// Worked example: a 1000x500 layer drawn 500x250 at (100,50) gives sx = sy = 0.5, so content at
// (200,100) sized 400x200 becomes the rectangle (200,100) sized 200x100 in frame coordinates. Each
// edge is rounded on its own after scaling.
pexon::ink::PageRect InkPageRect(const AssetLayer& layer, const GPULayerInput& drawn) {
  const AssetLayer::InkPage& page = *layer.inkPage;
  // The division relies on the layer's positive width and height. A zero size would give an
  // infinite or NaN scale.
  const double sx = double(drawn.width) / layer.width;
  const double sy = double(drawn.height) / layer.height;
  const cv::Rect rect(int(std::lround(page.contentX * sx)) + drawn.x, int(std::lround(page.contentY * sy)) + drawn.y,
                      int(std::lround(page.contentWidth * sx)), int(std::lround(page.contentHeight * sy)));
  const cv::Rect shown(drawn.x, drawn.y, drawn.width, drawn.height);
  cv::Rect visible;
  // If either rectangle is empty, no intersection is taken. A content rectangle lying fully
  // outside the drawn area also leaves an empty result.
  if (!rect.empty() && !shown.empty()) visible = rect & shown;
  // Any empty result is normalised to an all-zero rectangle, whatever origin or one-sided size the
  // intersection left.
  if (visible.empty()) visible = cv::Rect();
  return pexon::ink::PageRect{page.pageKey, rect, visible, page.whiteboard};
}

}  // namespace pexon::composite

bool CompositeEngine::updateInk() {
  const bool changed = m_inkBoard.Update(std::chrono::steady_clock::now());
  // Only a real board change bumps the change counter, so a quiet tick does not make the frame
  // look dirty.
  if (changed) m_changeCounter.fetch_add(1, std::memory_order_acq_rel);
  return changed;
}

// The caller holds the engine lock.
pexon::ink::InkView CompositeEngine::inkView(std::vector<pexon::ink::PageRect> pages) const {
  // The frame size comes from the engine's atomic width and height, read relaxed. The scene key
  // pairs the presentation id with the scene id.
  return pexon::ink::InkView{pexon::ink::SceneKey(m_presentationId, m_sceneId), std::move(pages),
                             cv::Size(m_width.load(std::memory_order_relaxed), m_height.load(std::memory_order_relaxed))};
}

bool CompositeEngine::inkShowsAnything() {
  // The board is rendered with no page rectangles only to see whether it produces any pixels at
  // all.
  return !m_inkBoard.Render(inkView({}), std::chrono::steady_clock::now()).pixels.empty();
}

void CompositeEngine::appendInkLayer(std::vector<GPULayerInput>& inputs, FrameTextures& textures,
                                     std::vector<pexon::ink::PageRect> pages) {
  const pexon::ink::InkLayer& layer =
      m_inkBoard.Render(inkView(std::move(pages)), std::chrono::steady_clock::now());
  // The image source is rebuilt only when the board's revision moves. An empty picture at a new
  // revision leaves no source, so the layer drops out.
  if (layer.revision != m_inkRevision) {
    m_inkSource.reset();
    if (!layer.pixels.empty()) m_inkSource = std::make_shared<ImageSource>(layer.pixels);
    m_inkRevision = layer.revision;
  }
  if (!m_inkSource) return;
  const TextureRegion region = m_inkSource->Acquire(LayerFrameContext{m_gpuCompositor.get(), nullptr}, textures);
  // Without a native texture, nothing is appended for this frame.
  if (!region.texture || !region.texture->native) return;
  GPULayerInput in;
  in.texture = region.texture;
  // The target rectangle is the board's placement, and the sampled part is the region the source
  // acquired.
  in.x = layer.place.x, in.y = layer.place.y, in.width = layer.place.width, in.height = layer.place.height;
  in.srcLeft = region.left, in.srcTop = region.top, in.srcRight = region.right, in.srcBottom = region.bottom;
  in.opacity = 1.f;
  inputs.push_back(in);
}
