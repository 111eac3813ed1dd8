// A bundle's Info.plist as the camera extension reads it: any bytes either parse into a
// dictionary of strings or are refused, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto list = pexon::util::PropertyList::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (list) (void)list->String("PexonCameraSourceUUID");
  return 0;
}
