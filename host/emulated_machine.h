// The emulated machine as the machine root's registry describes it.
//
// HKEY_LOCAL_MACHINE\HARDWARE\EmulatedMachine holds optional REG_DWORD values that size the
// machine the driver runs on; a value that is absent or of another type leaves the default.
#pragma once

#include <string>

#include "km/machine.h"

namespace zyn::host {

// The key under which the root's registry describes the emulated machine.
inline constexpr const char* kEmulatedMachineKey = "HKEY_LOCAL_MACHINE\\HARDWARE\\EmulatedMachine";

// Applies the root registry's machine values to config (PhysicalMemoryMB so far). Answers an
// empty string, or an error text when the registry cannot be read (config is then unchanged).
std::string LoadEmulatedMachine(ZynMachineConfig* config);

}  // namespace zyn::host
