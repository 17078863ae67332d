// Rendering of event-log entries for people: the message tables of the system's event sources
// and a one-block layout per entry, shared by zynevents and the driver host.
#pragma once

#include <string>

#include "zyn/eventlog.h"

namespace zyn::tools {

// The entry's message text with its insertions filled (%1 = the source for driver entries),
// line breaks as \n. An entry whose source or code has no message text is shown by its strings.
std::string EventMessage(const EventRecord& record);

// The severity name of an entry ("Information", "Warning", "Error"), from its code.
const char* EventSeverity(const EventRecord& record);

// The entry's time as "YYYY-MM-DD HH:MM:SS.uuuuuu" in UTC.
std::string EventTime(const EventRecord& record);

// One block for the entry: a header line (time, source, code in hex, severity) and the message
// text, each line indented by two spaces; ends with a line feed.
std::string FormatEventBlock(const EventRecord& record);

}  // namespace zyn::tools
