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

 protected:
  // The id of a new presentation (Create, Clone); each call draws a new one.
  virtual std::string NewPresentationId();

 private:
  // A new presentation id that no stored presentation has, or empty when six draws were taken.
  std::string FreshPresentationId();

  ManifestStorage storage_;
  ManifestMapper mapper_;
};
