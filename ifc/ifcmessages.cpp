// The message table of the "ZynIfc" event source.
#include "ifcmessages.h"

// Returns the text of each of the two known codes, with %1 and %2 as insertion places; any other
// code, zero included, answers null.
const char* ZynIfcMessageText(std::uint32_t code)
{
    switch (code) {
    case ZYNIFC_MSG_NO_DEFAULT_LIST:
        return "The ZYN Client Interface could not determine the name of default Exclusion file.  %1\r\n";
    case ZYNIFC_MSG_DEFAULT_LIST_FAILED:
        return "The ZYN Client Interface failed to load the default Exclusion file %1.  %2\r\n";
    default:
        return nullptr;
    }
}
