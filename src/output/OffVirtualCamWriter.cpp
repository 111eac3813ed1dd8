/*
 * Create always fails after logging the reason, and VCamError reports that reason under the code
 * "unavailable".
 */
#include "output/OffVirtualCamWriter.h"

#include <nlohmann/json.hpp>

#include "logging/Log.h"

bool OffVirtualCamWriter::Create(std::uint32_t, std::uint32_t, std::int32_t) {
  PEXON_WARN("general", "  VCam: unavailable ({})", reason_);
  return false;
}

nlohmann::json OffVirtualCamWriter::VCamError() const {
  return nlohmann::json{{"code", "unavailable"}, {"detail", reason_}};
}
