// Entries of the client library's event source render through its own message table.
#include <gtest/gtest.h>

#include "eventtext.h"
#include "ifcmessages.h"

namespace {

// A ZynIfc entry goes through the client library's own table. The first string fills the file
// name, and the system error text follows after the message's two spaces. The whole text stays on
// one indented line.
TEST(IfcEventBlock, ExclusionListWarningsRenderWithTheirInsertions)
{
    zyn::EventRecord record;
    record.time = std::chrono::system_clock::time_point(std::chrono::microseconds(1796995201000042LL));
    record.source = "ZynIfc";
    record.type = zyn::kEventWarning;
    record.code = ZYNIFC_MSG_DEFAULT_LIST_FAILED;
    record.strings = {"C:\\Vantrel\\zynexclude.lst", "The system cannot find the file specified."};
    EXPECT_EQ(zyn::tools::FormatEventBlock(record),
              "2026-12-11 13:20:01.000042  ZynIfc  0x80070002  Warning\n"
              "  The ZYN Client Interface failed to load the default Exclusion file C:\\Vantrel\\zynexclude.lst.  "
              "The system cannot find the file specified.\n");

    // The same record is reused. This code's text takes a single insertion, so it gets one string.
    record.code = ZYNIFC_MSG_NO_DEFAULT_LIST;
    record.strings = {"The system cannot find the file specified."};
    EXPECT_EQ(zyn::tools::EventMessage(record),
              "The ZYN Client Interface could not determine the name of default Exclusion file.  The system cannot "
              "find the file specified.");

    // A code missing from the ZynIfc table falls back to the placeholder line followed by the
    // quoted string.
    record.code = 0x80070003;
    EXPECT_EQ(zyn::tools::EventMessage(record),
              "(no message text for event 0x80070003 of ZynIfc)\n\"The system cannot find the file specified.\"");
}

}  // namespace
