#pragma once
// The engine's Metal device, the Metal probe and the shader library loader.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/gpu/IGPUDevice.h"
#include "platform/gpu/soft/SoftGpu.h"

namespace mtl = pexon::soft;

class MetalDevice : public IGPUDevice {
 public:
  MetalDevice();
  ~MetalDevice() override;
  bool initialize() override;
  bool isAvailable() const override;
  const std::string& gpuName() const override;
  std::mutex& contextMutex() override;
  void* nativeDevice() const override;
  void* nativeContext() const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct MetalHardwareInfo {
  bool hasMetal = false;
  std::string gpuName;
  std::string description;
};

class MetalDetector {
 public:
  static MetalHardwareInfo detect();
  static bool checkMetal(MetalHardwareInfo& info);
};

// Where shader libraries are looked for, in order: the application's resources, the
// executable's folder, and its "shaders" folder.
struct MetalLibraryFolders {
  std::filesystem::path bundleResources;  // empty: no application bundle
  std::filesystem::path executableFolder;

  // The running process's folders: the executable's folder and "../Resources" beside it.
  static MetalLibraryFolders OfProcess();
};

// Loads the library "<name>.metallib" from the first place that has a loadable one, falling
// back to the device's default library. Null when none loads; `error` then holds the error of the
// last attempt that failed to load (untouched when only the default library was tried).
// Logs nothing: the caller reports a failure in its own words.
mtl::Ref<mtl::Library> LoadMetalLibrary(mtl::Device* device, const std::string& name, mtl::Ref<mtl::Error>& error);
mtl::Ref<mtl::Library> LoadMetalLibrary(mtl::Device* device, const std::string& name,
                                        const MetalLibraryFolders& folders, mtl::Ref<mtl::Error>& error);

// The error's description, or "no error given" for null.
std::string Describe(const mtl::Error* error);
