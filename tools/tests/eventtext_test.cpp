// Rendering of event-log entries for people.
#include <gtest/gtest.h>

#include "eventtext.h"
#include "frame/messages.h"

namespace {

// Builds an entry the way the driver host logs it. The time has a microsecond part of 42, which
// checks the six-digit fraction. The source is ZynCache, and fromDriver is set so that %1 in a
// message text stands for that source.
zyn::EventRecord DriverRecord(std::uint32_t code, std::vector<std::string> strings)
{
    zyn::EventRecord record;
    record.time = std::chrono::system_clock::time_point(std::chrono::microseconds(1796995201000042LL));
    record.source = "ZynCache";
    record.code = code;
    record.fromDriver = true;
    record.strings = std::move(strings);
    return record;
}

// The five strings fill the message's insertions in order. The header shows the code as eight hex
// digits and the severity Error. Every message line, including the ones the table breaks with \n,
// is indented by two spaces.
TEST(EventBlock, DriverEntryRendersThroughTheMessageTable)
{
    zyn::EventRecord record = DriverRecord(ZYN_MSG_COERCED_DEFAULT, {"MaxFreeChunks", "128", "17", "116", "21"});
    EXPECT_EQ(zyn::tools::FormatEventBlock(record),
              "2026-12-11 13:20:01.000042  ZynCache  0xC0070059  Error\n"
              "  Vantrel Marlin ZYN detected the parameter MaxFreeChunks has an invalid value 128.\n"
              "  The legal range is 17 to 116.\n"
              "  The current setting has been coerced to the default value 21.\n");
}

// Each case checks severity and text apart. EventMessage joins lines with \n and adds no trailing
// line feed, unlike FormatEventBlock. Texts with no insertion are still given one string.
TEST(EventBlock, SeveritiesAndTextsWithoutInsertions)
{
    struct Case {
        std::uint32_t code;
        std::vector<std::string> strings;
        const char* severity;
        std::string message;
    };
    const Case cases[] = {
        {ZYN_MSG_STARTED, {" "}, "Information", "Vantrel Marlin ZYN started."},
        {ZYN_MSG_IMPROPER_SHUTDOWN, {" "}, "Warning", "Vantrel Marlin ZYN did not shut down properly."},
        {ZYN_MSG_SYSTEM_ERROR, {" Verbose: Flush thread failed."}, "Error",
         "Vantrel Marlin ZYN encountered an unrecoverable system error.  Verbose: Flush thread failed."},
        {ZYN_MSG_ALLOCATION_FAILED, {"16384", "Disks"}, "Error",
         "Vantrel Marlin ZYN failed to load because a memory allocation of 16384 bytes for Disks failed."},
        {ZYN_MSG_MEMORY_CHANGED, {"4096", "8192", "1024"}, "Information",
         "Vantrel Marlin ZYN detected that the installed memory size changed from 4096MB to 8192MB.\n"
         "The maximum cache size parameter (1024MB) may need adjustment."},
    };
    for (const Case& c : cases) {
        zyn::EventRecord record = DriverRecord(c.code, c.strings);
        EXPECT_STREQ(zyn::tools::EventSeverity(record), c.severity) << std::hex << c.code;
        EXPECT_EQ(zyn::tools::EventMessage(record), c.message) << std::hex << c.code;
    }
}

// A code missing from the ZynCache table renders as one line that names the code in hex and the
// source. Each string then follows, quoted, on a line of its own.
TEST(EventBlock, UnknownCodeShowsItsStrings)
{
    zyn::EventRecord record = DriverRecord(0xC0070057, {"a", "b"});
    EXPECT_EQ(zyn::tools::EventMessage(record), "(no message text for event 0xC0070057 of ZynCache)\n\"a\"\n\"b\"");

    // An entry that is not from the driver, with code 1, reports Warning, so here the severity
    // comes from its type field.
    zyn::EventRecord other;
    other.source = "ZynIfc";
    other.code = 1;
    other.type = zyn::kEventWarning;
    EXPECT_STREQ(zyn::tools::EventSeverity(other), "Warning");
}

}  // namespace
