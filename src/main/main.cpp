#include "logging/Logging.h"
#include "logging/Log.h"

int main(int argc, char** argv) {
  pexon::logging::InitializeLogging(pexon::logging::LogTo::Stdout);
  PEXON_INFO("general", "pexon-engine");
  return 0;
}
