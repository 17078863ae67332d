// The emulated machine as the machine root's registry describes it.
#include "emulated_machine.h"

#include "zyn/registry.h"

namespace zyn::host {

std::string LoadEmulatedMachine(ZynMachineConfig* config)
{
    RegKey key;
    // A missing key is not an error: config keeps every default and the answer stays empty.
    RegResult result = RegistryStore::ForRoot().ReadKey(kEmulatedMachineKey, &key);
    if (result.status == RegStatus::KeyNotFound) {
        return "";
    }
    // Any other failure returns the registry's own message before config is touched.
    if (!result.ok()) {
        return result.message;
    }
    if (const RegValue* value = key.Find("PhysicalMemoryMB")) {
        // A value of another type yields no dword, so the default stays.
        if (std::optional<std::uint32_t> megabytes = value->AsDword()) {
            config->PhysicalMemoryMB = *megabytes;
        }
    }
    return "";
}

}  // namespace zyn::host
