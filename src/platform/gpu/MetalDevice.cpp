/*
 * Creates and owns one Metal device and one command queue for the engine, checks whether any Metal
 * device exists, and finds compiled shader libraries on disk. initialize must run before the
 * device is usable: it creates the device, then the queue, and on either failure keeps no device,
 * so isAvailable reports false. The native accessors return the raw device and queue pointers,
 * which stay owned by this object. LoadMetalLibrary takes its search folders from OfProcess unless
 * it is given others, and falls back to the device's default library.
 */
#include "platform/gpu/MetalDevice.h"

#include <unistd.h>

#include <system_error>

#include "logging/Log.h"
#include "platform/Paths.h"

struct MetalDevice::Impl {
  mtl::Ref<mtl::Device> device;
  mtl::Ref<mtl::CommandQueue> queue;
  std::string gpuName;
  std::mutex contextMutex;
};

MetalDevice::MetalDevice() : impl_(std::make_unique<Impl>()) {}

MetalDevice::~MetalDevice() {
  // The queue first: it lets committed work finish before the device goes.
  impl_->queue.reset();
  impl_->device.reset();
}

bool MetalDevice::initialize() {
  impl_->device = mtl::CreateSystemDefaultDevice();
  if (!impl_->device) {
    PEXON_ERROR("general", "MetalDevice: MTLCreateSystemDefaultDevice() returned nil");
    return false;
  }
  impl_->queue = impl_->device->NewCommandQueue();
  if (!impl_->queue) {
    PEXON_ERROR("general", "MetalDevice: newCommandQueue returned nil");
    // Without this reset, a device that has no queue would still make isAvailable report true.
    impl_->device.reset();
    return false;
  }
  // The name is set only on success; after a failure gpuName returns an empty string.
  impl_->gpuName = impl_->device->Name();
  PEXON_INFO("general", "MetalDevice: initialized on '{}'", impl_->gpuName);
  return true;
}

bool MetalDevice::isAvailable() const { return static_cast<bool>(impl_->device); }
const std::string& MetalDevice::gpuName() const { return impl_->gpuName; }
std::mutex& MetalDevice::contextMutex() { return impl_->contextMutex; }
void* MetalDevice::nativeDevice() const { return impl_->device.get(); }
// The "context" handed to callers is the command queue.
void* MetalDevice::nativeContext() const { return impl_->queue.get(); }

// ---------------------------------------------------------------------------------------------

bool MetalDetector::checkMetal(MetalHardwareInfo& info) {
  // A throwaway device, released when probe goes out of scope; when none is found, info is left as
  // the caller passed it.
  mtl::Ref<mtl::Device> probe = mtl::CreateSystemDefaultDevice();
  if (probe) {
    info.hasMetal = true;
    info.gpuName = probe->Name();
    PEXON_INFO("general", "MetalDetector: found '{}'", info.gpuName);
  } else {
    PEXON_WARN("general", "MetalDetector: no Metal-capable GPU found");
  }
  return static_cast<bool>(probe);
}

MetalHardwareInfo MetalDetector::detect() {
  MetalHardwareInfo info;
  checkMetal(info);
  // For a device named X this gives "Metal GPU: X".
  info.description = info.hasMetal ? "Metal GPU: " + info.gpuName : "No Metal GPU available";
  return info;
}

// ---------------------------------------------------------------------------------------------

MetalLibraryFolders MetalLibraryFolders::OfProcess() {
  MetalLibraryFolders folders;
  folders.executableFolder = pexon::getExecutableDir();
  if (!folders.executableFolder.empty()) {
    // For an executable in App/Contents/MacOS this gives App/Contents/Resources. With no
    // executable folder both paths stay empty, and only the default library can load.
    folders.bundleResources = folders.executableFolder.parent_path() / "Resources";
  }
  return folders;
}

mtl::Ref<mtl::Library> LoadMetalLibrary(mtl::Device* device, const std::string& name, mtl::Ref<mtl::Error>& error) {
  return LoadMetalLibrary(device, name, MetalLibraryFolders::OfProcess(), error);
}

mtl::Ref<mtl::Library> LoadMetalLibrary(mtl::Device* device, const std::string& name,
                                        const MetalLibraryFolders& folders, mtl::Ref<mtl::Error>& error) {
  if (!device) return nullptr;
  const std::string file = name + ".metallib";
  auto tryPath = [&](const std::filesystem::path& path) -> mtl::Ref<mtl::Library> {
    std::error_code ec;
    // The error_code overload makes an unreadable path count as absent instead of throwing. An
    // absent file leaves error untouched.
    if (path.empty() || !std::filesystem::exists(path, ec)) return nullptr;
    mtl::Ref<mtl::Error> attempt;
    auto library = device->NewLibraryWithFile(path.string(), &attempt);
    // Each failed load overwrites error, so it ends up holding the last failure.
    if (!library) error = attempt;
    return library;
  };
  // A name is one file name: anything that would leave the folders finds nothing.
  const bool plainName = !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
  if (plainName) {
    if (!folders.bundleResources.empty()) {
      if (auto lib = tryPath(folders.bundleResources / file)) return lib;
    }
    if (!folders.executableFolder.empty()) {
      if (auto lib = tryPath(folders.executableFolder / file)) return lib;
      if (auto lib = tryPath(folders.executableFolder / "shaders" / file)) return lib;
    }
  }
  // Reached when no file loaded, or when the name was refused (for example "a/b" or ".."), in
  // which case the folders are never searched.
  return device->NewDefaultLibrary();
}

std::string Describe(const mtl::Error* error) {
  return error ? error->LocalizedDescription() : std::string("no error given");
}
