#pragma once
#include <mutex>
#include <string>

// The engine's GPU device: one device and one command queue that every GPU component encodes on.
class IGPUDevice {
 public:
  virtual ~IGPUDevice() = default;
  // Opens the GPU and its command queue; false when the GPU cannot be used.
  virtual bool initialize() = 0;
  virtual bool isAvailable() const = 0;
  // Empty before a successful initialize.
  virtual const std::string& gpuName() const = 0;
  // Held by every component from the creation of a command buffer on the queue to its commit.
  virtual std::mutex& contextMutex() = 0;
  // The backend device and command queue, without passing a reference.
  virtual void* nativeDevice() const = 0;
  virtual void* nativeContext() const = 0;
};
