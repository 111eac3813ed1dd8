#pragma once
// The slide processor: reads SLIDE notifications, names the files of resources and resolves the
// file paths of a scene's layers. Logs on "slide".
#include <string>

#include "presentation/SceneData.h"

// Reads the identifying fields of a SLIDE command line into `out` (type, presentation id, slide id
// and template). False, with one error line, for anything but a valid SLIDE line. Never throws.
bool ParseSceneNotification(const char* text, SceneData& out);
bool ParseSceneNotification(const std::string& text, SceneData& out);

// The file of a resource: "content.<format>" for a single-file resource, "page-NN.png" for a page
// of a multipage one, in the resource's folder. The resource's metadata.json, when readable,
// overrides `isMultipage` and (when not empty) the format. Whether the file exists is not checked.
// Empty when there is no resources folder, and when the identifier is not one plain path
// component or the format is not 1 to 16 ASCII letters or digits.
std::wstring RetrieveAssetFile(const std::string& identifier, int page, const std::string& extension,
                               bool isMultipage);

// A copy of the scene whose layers have their file paths resolved from their resource fields.
// A bad page video leaves its layer without a file (logged); other errors propagate.
SceneData ProcessScene(const SceneData& scene);
