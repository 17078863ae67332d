// Event reporting: the text, its strings, the entry layout, and what reaches the event log.
#include <cstring>

#include "frame/events.h"
#include "frame_fixture.h"

namespace {

// Formats as ReportEvent does; answers the string count.
ULONG Format(CHAR (&buffer)[ZYN_EVENT_TEXT_BYTES], const char* format, ...)
{
    // The variadic arguments are forwarded unchanged, so the buffer is filled exactly as
    // ReportEvent would fill it; va_end must follow va_start even when the count is not used.
    va_list arguments;
    va_start(arguments, format);
    ULONG count = ZynFormatEventText(buffer, format, arguments);
    va_end(arguments);
    return count;
}

// The strings of a formatted buffer, count of them.
std::vector<std::string> Strings(const CHAR (&buffer)[ZYN_EVENT_TEXT_BYTES], ULONG count)
{
    // The formatted buffer holds count zero-terminated strings back to back, so each one starts
    // one byte past the end of the one before.
    std::vector<std::string> strings;
    const CHAR* p = buffer;
    for (ULONG i = 0; i < count; i++) {
        strings.emplace_back(p);
        p += strings.back().size() + 1;
    }
    return strings;
}

// One formatting case: the format and its single %s argument, and the strings the buffer must hold
// afterwards, in order.
struct TextCase {
    const char* label;
    const char* format;
    const char* argument;
    std::vector<std::string> strings;
};

TEST(EventText, SplitsAtLineFeedsAndCountsTrailingText)
{
    // A line feed ends a string, and text after the last line feed counts as one more. So "a\n\nb"
    // gives three strings, the middle one empty. A trailing line feed adds nothing, and empty text
    // gives a count of 0.
    const TextCase cases[] = {
        {"coercion", "%s\n300\n0\n255\n4", "PolicyNoIntermediateBufferingFlag",
         {"PolicyNoIntermediateBufferingFlag", "300", "0", "255", "4"}},
        {"trailing line feed adds no string", "16384\n%s\n", "Disks", {"16384", "Disks"}},
        {"one line", "%s", " ", {" "}},
        {"empty text", "%s", "", {}},
        {"empty middle string", "a\n%s\nb", "", {"a", "", "b"}},
        {"only a line feed", "%s", "\n", {""}},
    };
    for (const TextCase& c : cases) {
        CHAR buffer[ZYN_EVENT_TEXT_BYTES];
        ULONG count = Format(buffer, c.format, c.argument);
        EXPECT_EQ(count, c.strings.size()) << c.label;
        EXPECT_EQ(Strings(buffer, count), c.strings) << c.label;
    }
}

TEST(EventText, CutsAt51CharactersAndPadsWithZeros)
{
    CHAR buffer[ZYN_EVENT_TEXT_BYTES];
    // The buffer is filled with 'x' first, so any byte the formatter leaves unwritten would show
    // up in the checks below.
    std::memset(buffer, 'x', sizeof(buffer));
    std::string longText(80, 'a');
    ULONG count = Format(buffer, "%s", longText.c_str());
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(std::string(buffer), std::string(51, 'a'));
    EXPECT_EQ(buffer[51], '\0');

    // A short text leaves the rest of the buffer zero, so the entry carries no stale bytes.
    Format(buffer, "%s", "ab");
    // Every byte after "ab" must read zero, even though the previous call had filled them with 'a'
    // characters.
    for (ULONG i = 2; i < ZYN_EVENT_TEXT_BYTES; i++) {
        EXPECT_EQ(buffer[i], '\0') << i;
    }
}

TEST(EventText, CutTextCountsOnlyTheLinesThatRemain)
{
    CHAR buffer[ZYN_EVENT_TEXT_BYTES];
    // 48 characters and a line feed, then text beyond character 51.
    std::string first(48, 'n');
    // The 48 characters and the line feed take 49 of the 51 kept characters, so only "12" is left
    // of the second line. "345" is dropped, and the count stays 2 because the second line still
    // has text.
    ULONG count = Format(buffer, "%s\n%s", first.c_str(), "12345");
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(Strings(buffer, count), (std::vector<std::string>{first, "12"}));
}

TEST(EventEntry, HeaderAndSignExtendedStrings)
{
    // The entry is cast to an IO_ERROR_LOG_PACKET, so the byte array is aligned and zeroed before
    // ZynFillEventEntry writes into it.
    alignas(8) UCHAR bytes[ZYN_EVENT_ENTRY_BYTES] = {};
    auto* entry = reinterpret_cast<PIO_ERROR_LOG_PACKET>(bytes);
    CHAR text[ZYN_EVENT_TEXT_BYTES];
    // 0xE9 becomes a negative char, and the checks below expect it widened with its sign rather
    // than as an unsigned byte.
    ULONG count = Format(text, "A\n%s", "\xE9z");  // a byte above 0x7F
    ASSERT_EQ(count, 2u);

    ZynFillEventEntry(entry, static_cast<NTSTATUS>(ZYN_MSG_COERCED_DEFAULT), 7, text, count);
    EXPECT_EQ(entry->MajorFunctionCode, 0);
    EXPECT_EQ(entry->RetryCount, 0);
    EXPECT_EQ(entry->DumpDataSize, 0);
    EXPECT_EQ(entry->NumberOfStrings, 2);
    EXPECT_EQ(entry->StringOffset, 40);
    EXPECT_EQ(entry->EventCategory, 0);
    EXPECT_EQ(static_cast<ULONG>(entry->ErrorCode), 0xC0070059u);
    EXPECT_EQ(entry->UniqueErrorValue, 7u);
    EXPECT_EQ(entry->FinalStatus, 0);
    EXPECT_EQ(entry->SequenceNumber, 0u);

    // The strings start at byte 40, as StringOffset says, with one little-endian 16-bit unit per
    // text byte. The line feed between the strings becomes a zero unit.
    auto unit = [&](ULONG i) { return static_cast<USHORT>(bytes[40 + 2 * i] | (bytes[41 + 2 * i] << 8)); };
    EXPECT_EQ(unit(0), u'A');
    EXPECT_EQ(unit(1), 0);
    EXPECT_EQ(unit(2), 0xFFE9);  // sign-extended
    EXPECT_EQ(unit(3), u'z');
    // Every unit after the text is zero, across the whole ZYN_EVENT_TEXT_BYTES units. After that,
    // every remaining byte of the entry must also read zero.
    for (ULONG i = 4; i < ZYN_EVENT_TEXT_BYTES; i++) {
        EXPECT_EQ(unit(i), 0) << i;
    }
    for (ULONG i = 40 + 2 * ZYN_EVENT_TEXT_BYTES; i < ZYN_EVENT_ENTRY_BYTES; i++) {
        EXPECT_EQ(bytes[i], 0) << i;
    }
}

TEST(Messages, TableHoldsEveryCodeWithItsText)
{
    std::size_t count = 0;
    const ZynMessage* table = ZynMessageTable(&count);
    ASSERT_EQ(count, 10u);
    for (std::size_t i = 0; i < count; i++) {
        // Bits 16 to 27 of each code must equal 7. Codes must also rise strictly from entry to
        // entry.
        EXPECT_EQ((table[i].Code >> 16) & 0xFFF, 7u) << std::hex << table[i].Code;  // facility 7
        EXPECT_EQ(ZynMessageText(table[i].Code), table[i].Text);
        if (i > 0) {
            EXPECT_LT(table[i - 1].Code, table[i].Code);
        }
    }
    EXPECT_STREQ(ZynMessageText(ZYN_MSG_STARTED), "Vantrel Marlin ZYN started.\r\n");
    EXPECT_STREQ(ZynMessageText(ZYN_MSG_COERCED_MINIMUM),
                 "Vantrel Marlin ZYN detected the parameter %2 has an invalid value %3.  \r\n"
                 "The legal range is %4 to %5. \r\n"
                 "The current setting has been coerced to the minimum value %6.\r\n");
    // A code that is not in the table gets no text at all, rather than an empty string.
    EXPECT_EQ(ZynMessageText(0xC0070057), nullptr);
    EXPECT_EQ(ZynMessageSeverity(ZYN_MSG_STARTED), 1u);
    EXPECT_EQ(ZynMessageSeverity(ZYN_MSG_IMPROPER_SHUTDOWN), 2u);
    EXPECT_EQ(ZynMessageSeverity(ZYN_MSG_CPU_UNSUPPORTED), 3u);
}

// Events written through the real error log of the machine root.
class EventLogTest : public FrameFixture {
protected:
    void SetUp() override
    {
        FrameFixture::SetUp();
        // Logging level 1 is set after the base set-up, so every test starts from it. A test that
        // needs another level overrides it at its start.
        ZynParameters.EnableEventLogging = 1;
    }
};

TEST_F(EventLogTest, ReportersWriteTheirStrings)
{
    ReportCoercion(static_cast<NTSTATUS>(ZYN_MSG_COERCED_DEFAULT), "PolicyNoIntermediateBufferingFlag", 300, 0, 255, 4);
    ReportAllocationFailure(16384, "Disks");
    // A report without strings still writes one string, a single space. The same holds for verbose
    // text at level 1.
    ReportCode(static_cast<NTSTATUS>(ZYN_MSG_STARTED));
    ReportVerbose(static_cast<NTSTATUS>(ZYN_MSG_SYSTEM_ERROR), 0, "Flush thread failed.");

    const std::vector<ExpectedEvent> expected = {
        {ZYN_MSG_COERCED_DEFAULT, {"PolicyNoIntermediateBufferingFlag", "300", "0", "255", "4"}},
        {ZYN_MSG_ALLOCATION_FAILED, {"16384", "Disks"}},
        {ZYN_MSG_STARTED, {" "}},
        {ZYN_MSG_SYSTEM_ERROR, {" "}},  // logging level 1: no verbose text
    };
    EXPECT_EQ(Events(), expected);
    std::vector<zyn::EventRecord> records = Records();
    ASSERT_FALSE(records.empty());
    // The source is the name of the driver object that FrameFixture creates and installs as
    // ZynDriverObject.
    EXPECT_EQ(records[0].source, "ZynCache");
    EXPECT_TRUE(records[0].fromDriver);
}

TEST_F(EventLogTest, VerboseTextIsCutToFitTheEvent)
{
    ZynParameters.EnableEventLogging = 2;
    std::string text41(41, 'v');
    // " Verbose: " takes 10 characters. With the 41 'v' characters that makes 51, the limit, so
    // "XYZ" is cut off.
    ReportVerbose(static_cast<NTSTATUS>(ZYN_MSG_SYSTEM_ERROR), 3, (text41 + "XYZ").c_str());
    ReportVerbose(static_cast<NTSTATUS>(ZYN_MSG_SYSTEM_ERROR), 0, "Cannot Add File: Invalid caching policy");
    // A null text writes the single-space string, the same as a report without text.
    ReportVerbose(static_cast<NTSTATUS>(ZYN_MSG_SYSTEM_ERROR), 0, nullptr);

    std::vector<zyn::EventRecord> records = Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].strings, std::vector<std::string>{" Verbose: " + text41});
    EXPECT_EQ(records[0].uniqueValue, 3u);
    EXPECT_EQ(records[1].strings, std::vector<std::string>{" Verbose: Cannot Add File: Invalid caching policy"});
    EXPECT_EQ(records[2].strings, std::vector<std::string>{" "});
}

TEST_F(EventLogTest, DisabledLoggingWritesNothing)
{
    ZynParameters.EnableEventLogging = 0;
    ReportCode(static_cast<NTSTATUS>(ZYN_MSG_STARTED));
    ReportVerbose(static_cast<NTSTATUS>(ZYN_MSG_SYSTEM_ERROR), 0, "text");
    // Even an explicit format with two numbers writes nothing while logging is 0.
    ReportEvent(static_cast<NTSTATUS>(ZYN_MSG_INSUFFICIENT_RAM), 0, "%d\n%d", 2000, 2048);
    ReportAllocationFailure(52, "Background");
    EXPECT_TRUE(Records().empty());
}

TEST_F(EventLogTest, RaisedIrqlDropsTheEvent)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // At DISPATCH_LEVEL the event is dropped. The report made after lowering the IRQL shows that
    // the drop did not stick.
    ReportCode(static_cast<NTSTATUS>(ZYN_MSG_STARTED));
    KeLowerIrql(old);
    ReportCode(static_cast<NTSTATUS>(ZYN_MSG_IMPROPER_SHUTDOWN));
    const std::vector<ExpectedEvent> expected = {{ZYN_MSG_IMPROPER_SHUTDOWN, {" "}}};
    EXPECT_EQ(Events(), expected);
}

TEST_F(EventLogTest, NoFreeEntryDropsTheEventAndLeaksNothing)
{
    // Every allocation under the error-log tag fails until the faults are cleared. The next report
    // then succeeds, which shows that nothing was left half-written.
    ZynPoolFailAll(ZYN_ERROR_LOG_TAG, true);
    ReportAllocationFailure(16384, "Disks");
    ZynPoolClearFaults();
    ReportCode(static_cast<NTSTATUS>(ZYN_MSG_STARTED));
    const std::vector<ExpectedEvent> expected = {{ZYN_MSG_STARTED, {" "}}};
    EXPECT_EQ(Events(), expected);
    EXPECT_EQ(ZynPoolQueryTag(ZYN_ERROR_LOG_TAG).Allocations, 0);
    // Exactly one allocation was attempted and failed, so the dropped event did not retry.
    EXPECT_EQ(ZynPoolQueryTag(ZYN_ERROR_LOG_TAG).Failures, 1);
}

}  // namespace
