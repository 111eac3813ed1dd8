/*
 * Hands the process arguments to PexonMacVCamEntryPoint::main and returns its result as the exit
 * status.
 */
#include "PexonMacVCamMain.h"

int main(int argc, char** argv) { return PexonMacVCamEntryPoint::main(argc, argv); }
