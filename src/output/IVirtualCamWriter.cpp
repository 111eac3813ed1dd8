/*
 * Default bodies for the writer interface: an NV12 write reports Inactive, and no consumers are
 * listed.
 */
#include "output/IVirtualCamWriter.h"

#include <nlohmann/json.hpp>

IVirtualCamWriter::~IVirtualCamWriter() = default;

VCamWrite IVirtualCamWriter::WriteNv12Frame(const Nv12Fill&, std::int64_t) {
  return VCamWrite::Inactive;
}

nlohmann::json IVirtualCamWriter::Consumers() const { return nlohmann::json::array(); }
