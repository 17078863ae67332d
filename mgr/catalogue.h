// The manager's message catalogues: 53 numbered texts (0 is empty) in English and in Japanese,
// with the same numbering and the same inserts. Texts are UTF-8; inserts are written %1!s! to
// %8!s!, %n is a line break and %0 ends a text that takes no line break after it.
#pragma once

#include <cstddef>

#include "um/windows.h"

namespace zynmgr {

// Messages of the catalogue.
enum Message : unsigned {
    MsgRebootRequired = 1,
    MsgStarted = 2,
    MsgStopped = 3,
    MsgAlreadyStarted = 4,
    MsgAlreadyStopped = 5,
    MsgDependentRunning = 6,
    MsgMarlinServiceRunning = 7,
    MsgNotInstalled = 8,
    MsgOperationFailed = 9,
    MsgCurrentState = 10,
    MsgStopping = 11,
    MsgStarting = 12,
    MsgInvalidSyntax = 13,
    MsgPressAnyKey = 14,
    MsgStateContinuePending = 15,
    MsgStatePausePending = 16,
    MsgStateStartPending = 17,
    MsgStateStopPending = 18,
    MsgStatePaused = 19,
    MsgStateRunning = 20,
    MsgStateStopped = 21,
    MsgStateUnknown = 22,
    MsgStateBad = 23,
    MsgUsageTitle = 24,
    MsgUsageQuery = 25,
    MsgUsageStart = 26,
    MsgUsageStop = 27,
    MsgUsageEnable = 28,
    MsgUsageDisable = 29,
    MsgUsageHelp = 30,
    MsgVerboseStart = 31,
    MsgVerboseStartResult = 32,
    MsgVerboseNewState = 33,
    MsgVerboseStop = 34,
    MsgVerboseCheckStopped = 35,
    MsgVerboseSetStartup = 36,
    MsgVerboseQueryFailed = 37,
    MsgVerboseQuerying = 38,
    MsgVerboseQueryRegistry = 39,
    MsgVerboseReporting = 40,
    MsgVerboseRegistryFailed = 41,
    MsgVerboseCheckFor = 42,
    MsgServiceState = 43,
    MsgVerboseCheckingService = 44,
    MsgVerboseCheckTrue = 45,
    MsgVerboseCheckFalse = 46,
    MsgVerboseWriteResult = 47,
    MsgVerboseReadSuccess = 48,
    MsgVerboseReadResult = 49,
    MsgVerboseStopResult = 50,
    MsgCannotOpenManager = 51,
    MsgCannotOpenService = 52,
};

// Numbers of the catalogue run from 0 to kMessageCount - 1.
inline constexpr unsigned kMessageCount = 53;

// One message: its number and its text.
struct CatalogueEntry {
    unsigned Number;
    const char* Text;
};

// The catalogue of a language: Japanese for 0x0411, English otherwise; kMessageCount entries
// indexed by number.
const CatalogueEntry* Catalogue(LANGID language);

}  // namespace zynmgr
