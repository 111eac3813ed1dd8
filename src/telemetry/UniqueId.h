#pragma once
#include <string>

namespace pexon::benchmark {

// 32 lowercase hexadecimal digits: two consecutive draws of one process-wide 64-bit generator.
std::string UniqueId();

}  // namespace pexon::benchmark
