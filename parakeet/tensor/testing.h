// Test-only registration of extra devices and buffer types. The engine never calls these: they let
// tests exercise the placement rules for devices this machine does not have. Every extra device
// computes on the CPU; its buffer type is not host memory.
#pragma once

#include <string>
#include <vector>

#include "parakeet/tensor/tensor.h"

namespace pexon::tensor::testing {

// Adds a device of the given type in a registry of its own (named like the device), ahead of the
// CPU in registry order. Its buffer type carries the device name.
Device* RegisterDevice(const std::string& name, DeviceType type);

// Adds an extra buffer type to the CPU device, offered through its registry's extra-buffer-type
// procedure, that supports only the given operations.
BufferType* RegisterCpuExtraBufferType(const std::string& name, std::vector<Op> ops);

// Removes everything registered above; models placed on them must be released first.
void ResetRegistrations();

}  // namespace pexon::tensor::testing
