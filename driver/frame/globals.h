// The driver-wide objects of ZynCache that every component reads or updates.
//
// ZynStatistics and ZynParameters are static records: zeroed and versioned once at start-up
// (ZynResetRecords), the parameters then filled from the registry (ReadRegistryParameters).
// Neither is locked: each component updates its own statistics fields in place (interlocked
// where the field is shared between paths), and the parameters are written only during start-up
// and by the components' creators, before any request arrives.
#pragma once

#include "control/zyncontrol.h"
#include "km/kernel.h"

// The counters and gauges returned by IOCTL_ZYN_GET_STATISTICS.
extern StatisticsRecord ZynStatistics;

// The tuning values returned by IOCTL_ZYN_GET_PARAMETERS.
extern ParametersRecord ZynParameters;

// EngineState: 0 stopped, 1 starting or stopping, 2 running (EngineStopped .. EngineRunning).
// Changed with interlocked operations; the filter entry points act only at 2.
extern volatile LONG ZynEngineState;

// The driver object events are logged for; set by the entry routine (tests set their own).
extern PDRIVER_OBJECT ZynDriverObject;

// Zeroes both records and sets StatsVersion = 22 and ParametersVersion = 15.
VOID ZynResetRecords(VOID);
