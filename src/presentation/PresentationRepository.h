#pragma once
// Typed access to the stored presentations. Every operation works on one presentation's
// manifest.json: it takes that presentation's lock, reads the manifest, reads or changes it,
// writes it back whole and releases the lock. The repository keeps nothing between calls, so any
// number of repository objects may exist at once. The locks are not re-entrant: a thread that
// holds a presentation's lock may call only the _Unlocked forms for it.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "presentation/ManifestMapper.h"
#include "presentation/ManifestStorage.h"
#include "presentation/SceneData.h"
#include "presentation/SlotRemap.h"

// Writes a file layer's content into a layer entry (null becomes an object), keeping the slot's
// presets, clip shape and flip.
void ApplyLayerDataToEntry(nlohmann::json& entry, const SceneLayer& layer, const nlohmann::json* data);
// Stores a loop flag only when it differs from the entry's default (false for a multi-page
// document, true otherwise).
void SetCanonicalLoopEnabled(nlohmann::json& entry, bool value);

class PresentationRepository {
 public:
  // A slide, template or parked entry named by a slot operation is missing.
  class SceneSlotNotFound : public std::invalid_argument {
   public:
    using std::invalid_argument::invalid_argument;
  };

  static constexpr const char* kScopeLibrary = "library";
  static constexpr const char* kScopeSession = "session";
  static constexpr const char* kWorkflowStandard = "standard";
  static constexpr const char* kWorkflowQuickRecording = "quickRecording";

  virtual ~PresentationRepository() = default;

  // Now, in seconds since the Unix epoch with millisecond resolution.
  static double GetCurrentTimestamp();

  // Every readable presentation, most recently used first.
  std::vector<PresentationData> GetAll();
  std::optional<PresentationData> GetById(const std::string& pid);
  std::optional<PresentationData> GetById_Unlocked(const std::string& pid);

  std::optional<PresentationData> Create(const std::string& title);
  bool Save(const PresentationData& presentation);
  bool Save_Unlocked(const PresentationData& presentation);
  // Stores a presentation sent by a client, keeping the server-owned parts of its slides.
  // Raises std::invalid_argument for invalid slide content; nothing is written then.
  bool SaveMerge(const std::string& pid, const nlohmann::json& incoming);
  bool Delete(const std::string& pid);
  bool UpdateTitle(const std::string& pid, const std::string& title);
  bool UpdateLastOpenedAt(const std::string& pid, double timestamp);
  // Turns a Quick Recording session into an ordinary library presentation.
  std::optional<PresentationData> PromoteSession(const std::string& pid, const std::string& title);
  std::optional<PresentationData> Clone(const std::string& pid, const std::string& title);

  virtual std::optional<SceneData> GetScene(const std::string& pid, const std::string& sid);
  // Runs `fn` once with the scene while the presentation's lock is held; false when the
  // presentation or the scene is missing. `fn` must not call the repository for this pid.
  bool WithScene(const std::string& pid, const std::string& sid, const std::function<void(const SceneData&)>& fn);
  std::optional<SceneData> AddScene(const std::string& pid, const std::string& templateName);
  bool DeleteScene(const std::string& pid, const std::string& sid);

  // Slide and layer edits. A layer entry is the first element of the slide's `layers` whose
  // `layer_id` is the given id. An edit writes only when the slide (and, for layer edits, the
  // entry) exists, and changes only the members it names.

  // What SetLayer wrote: the entry as it now stands and the source of the content it replaced
  // (file_type, file_name, resource_hash, resource_ext), or null when the slot was empty.
  struct LayerWrite {
    nlohmann::json layer;
    nlohmann::json replaced;
  };
  // What UpdateLayerPage changed: the edited entry's document and every slide whose layers moved,
  // the edited slide first, without repeats.
  struct LayerPageUpdate {
    std::string resourceHash;
    std::vector<std::string> changedSceneIds;
  };
  using LayerEdit = std::function<void(nlohmann::json& entry)>;
  // Given the manifest, the slide and its current slots; no value leaves the slide unwritten.
  using SlotChange = std::function<std::optional<slot_remap::SceneSlots>(
      nlohmann::json& manifest, nlohmann::json& slide, const slot_remap::SceneSlots& current)>;

  // Puts new content into a slot. `data` is the client's raw layer object (or null). A generated
  // entry (`source` "generated") is stored as sent and must map; a document shown elsewhere in the
  // presentation opens at the page shown there. For a retained document the lock is released while
  // its page is prepared, and the write is refused when anything changed meanwhile.
  std::optional<LayerWrite> SetLayer(const std::string& pid, const std::string& sid, const std::string& layerId,
                                     const SceneLayer& layer, const nlohmann::json* data);
  // Empties a slot: a file entry keeps its slot settings, a generated one is removed. The value is
  // the removed content's source, or null.
  std::optional<nlohmann::json> ClearLayer(const std::string& pid, const std::string& sid, const std::string& layerId);
  // Moves a document layer to a page and video step, and every other layer showing the same
  // document with it. Throws std::invalid_argument for a negative or missing video step.
  std::optional<LayerPageUpdate> UpdateLayerPage(const std::string& pid, const std::string& sid,
                                                 const std::string& layerId, int page, int clip);
  bool MutateLayerEntry(const std::string& pid, const std::string& sid, const std::string& layerId,
                        const LayerEdit& edit);
  // Empty presets are removed; flip below 0 keeps `flip_h`, 0 removes it, above 0 sets it.
  bool UpdateLayerPresets(const std::string& pid, const std::string& sid, const std::string& layerId,
                          const std::string& size, const std::string& position, const std::string& orientation,
                          const std::string& aspect, const std::string& shape, int flip);
  bool UpdateLayerLoop(const std::string& pid, const std::string& sid, const std::string& layerId, bool loop);
  // Copies `notes` and `presenterScript` of the given object into the slide's meta. Refused with
  // the mapper's exception when the slide would not map afterwards.
  bool UpdateSlideMeta(const std::string& pid, const std::string& sid, const nlohmann::json& meta);
  bool UpdateLayoutPreset(const std::string& pid, const std::string& sid, const std::string& preset);
  bool UpdateWebcamPresets(const std::string& pid, const std::string& sid, const std::string& size,
                           const std::string& position, const std::string& aspect, const std::string& shape);
  // Replaces the placement of every file layer and the camera rectangle; does not stamp
  // `updatedAt`. Refused with the mapper's exception when the slide would not map afterwards.
  bool SetScenePlacement(const std::string& pid, const std::string& sid, const nlohmann::json& placements,
                         const nlohmann::json& camera);
  // Throws SceneSlotNotFound when the slide is missing.
  std::optional<slot_remap::SceneSlots> MutateSceneSlots(const std::string& pid, const std::string& sid,
                                                         const SlotChange& change);
  bool UpdateSlideTemplate(const std::string& pid, const std::string& sid, const std::string& templateName);
  std::optional<slot_remap::SceneSlots> UseParkedLayer(const std::string& pid, const std::string& sid,
                                                       const std::string& parkedId, const std::string& slotId);
  std::optional<nlohmann::json> RemoveParkedLayer(const std::string& pid, const std::string& sid,
                                                  const std::string& parkedId);

 protected:
  // The id of a new presentation (Create, Clone); each call draws a new one.
  virtual std::string NewPresentationId();

 private:
  // Reads, changes one slide (found by id), stamps when asked and writes; false when the manifest
  // or the slide is missing or the write fails.
  bool EditSlide(const std::string& pid, const std::string& sid, bool stamp,
                 const std::function<void(nlohmann::json& slide)>& change);
  // A new presentation id that no stored presentation has, or empty when six draws were taken.
  std::string FreshPresentationId();

  ManifestStorage storage_;
  ManifestMapper mapper_;
};
