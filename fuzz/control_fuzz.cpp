// Fuzzes the answer to control requests from user mode. The driver records hold the parameters
// of an empty registry key, the tracked-file database is live and the engine stays in state 1,
// so the flush request does not reach an engine.
//
// Input: function number (u16), output length (u16, at most 4096), then the input bytes. The
// system buffer is exactly as large as the larger of input and output, so any access past
// either is caught.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "control/controldispatch.h"
#include "control/zyncontrol.h"
#include "frame/globals.h"
#include "km/io.h"
#include "km/kernel.h"
#include "tracking/trackeddb.h"
#include "zyn/root.h"

namespace {

// The parameters a driver starts with from an empty registry key.
void SetDefaultParameters()
{
    ZynResetRecords();
    ZynParameters.PolicyGlobal = 241;
    ZynParameters.PolicyNoIntermediateBufferingFlag = 241;
    ZynParameters.PolicyWritethroughFlag = 242;
    ZynParameters.PolicyPagefile = 4;
    ZynParameters.PolicyDynamic = 4;
    ZynParameters.PolicyUntracked = 4;
    ZynParameters.PolicyKord = 242;
    ZynParameters.EnforceExactMatch = 1;
    ZynParameters.TrackedFileDatabaseSizeKB = 512;
    ZynParameters.IgnoreFlush = 1;
    ZynParameters.EnableEventLogging = 0;
}

std::string g_root;  // the machine root of this process

void RemoveRoot()
{
    std::error_code ignored;
    std::filesystem::remove_all(g_root, ignored);
}

// Sets up the driver once per process: a machine root of its own, the driver object and the
// database.
void SetUpDriver()
{
    char root[] = "/tmp/zyn_fuzz_controlXXXXXX";
    if (mkdtemp(root) == nullptr) {
        std::abort();
    }
    g_root = root;
    std::atexit(RemoveRoot);
    zyn::SetRootPath(root);
    SetDefaultParameters();
    PDRIVER_OBJECT driver = nullptr;
    if (ZynIoCreateDriver(u"ZynCache", &driver) != STATUS_SUCCESS) {
        std::abort();
    }
    ZynDriverObject = driver;
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\ZynCache");
    if (!NT_SUCCESS(TrackedFileDatabaseCreate(&path))) {
        std::abort();
    }
    ZynEngineState = 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = (SetUpDriver(), true);
    (void)ready;
    if (size < 4) {
        return 0;
    }
    std::uint16_t function;
    std::uint16_t outputLength;
    std::memcpy(&function, data, 2);
    std::memcpy(&outputLength, data + 2, 2);
    outputLength = static_cast<std::uint16_t>(outputLength % 4097);
    const std::uint8_t* input = data + 4;
    ULONG inputLength = static_cast<ULONG>(size - 4);

    // The low bits pick a driver function; the high bit sends a code of another device type.
    ULONG code = ZynControlCode(function & 0x3F);
    if ((function & 0x8000) != 0) {
        code ^= 0x00010000;
    }
    std::vector<std::uint8_t> buffer(std::max<std::size_t>({inputLength, outputLength, 1}));
    std::memcpy(buffer.data(), input, inputLength);
    ULONG_PTR information = 0;
    NTSTATUS status = AnswerControl(code, FALSE, buffer.data(), inputLength, outputLength, &information);
    if (NT_SUCCESS(status) && information > outputLength) {
        std::abort();  // a success that claims more output than the caller's buffer holds
    }
    return 0;
}
