// The driver's message table.
#include "frame/messages.h"

namespace {

// Each code appears once, and the entries stand in ascending code order as ZynMessageTable
// promises; ZynMessageText scans them in this order and returns the first match.
const ZynMessage kMessages[] = {
    {ZYN_MSG_STARTED, "Vantrel Marlin ZYN started.\r\n"},
    {ZYN_MSG_MEMORY_CHANGED,
     "Vantrel Marlin ZYN detected that the installed memory size changed from %2MB to %3MB.  \r\n"
     "The maximum cache size parameter (%4MB) may need adjustment.\r\n"},
    {ZYN_MSG_IMPROPER_SHUTDOWN, "Vantrel Marlin ZYN did not shut down properly.\r\n"},
    {ZYN_MSG_COERCED_MINIMUM,
     "Vantrel Marlin ZYN detected the parameter %2 has an invalid value %3.  \r\n"
     "The legal range is %4 to %5. \r\n"
     "The current setting has been coerced to the minimum value %6.\r\n"},
    {ZYN_MSG_COERCED_MAXIMUM,
     "Vantrel Marlin ZYN detected the parameter %2 has an invalid value %3. \r\n"
     "The legal range is %4 to %5. \r\n"
     "The current setting has been coerced to the maximum value %6.\r\n"},
    {ZYN_MSG_ALLOCATION_FAILED,
     "Vantrel Marlin ZYN failed to load because a memory allocation of %2 bytes for %3 failed. \r\n"},
    {ZYN_MSG_INSUFFICIENT_RAM,
     "Vantrel Marlin ZYN detected insufficient RAM (%2MB). It requires %3MB to operate.\r\n"},
    {ZYN_MSG_SYSTEM_ERROR, "Vantrel Marlin ZYN encountered an unrecoverable system error. %2\r\n"},
    {ZYN_MSG_COERCED_DEFAULT,
     "Vantrel Marlin ZYN detected the parameter %2 has an invalid value %3. \r\n"
     "The legal range is %4 to %5. \r\n"
     "The current setting has been coerced to the default value %6.\r\n"},
    {ZYN_MSG_CPU_UNSUPPORTED,
     "Vantrel Marlin ZYN detected that the CPU does not support certain required features.\r\n"},
};

}  // namespace

const ZynMessage* ZynMessageTable(std::size_t* count)
{
    *count = sizeof(kMessages) / sizeof(kMessages[0]);
    return kMessages;
}

const char* ZynMessageText(std::uint32_t code)
{
    // A linear scan over the table; a code that is not listed yields null, which callers must
    // check before using the text.
    for (const ZynMessage& message : kMessages) {
        if (message.Code == code) {
            return message.Text;
        }
    }
    return nullptr;
}

const char* ZynSeverityName(std::uint32_t severity)
{
    // The argument is normally ZynMessageSeverity of a code; e.g. 0x8007005C shifted right by 30
    // gives 2, "Warning". Every value above 2, including 3, falls to "Error".
    switch (severity) {
    case 0:
        return "Success";
    case 1:
        return "Information";
    case 2:
        return "Warning";
    default:
        return "Error";
    }
}
