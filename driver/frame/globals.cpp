// The driver-wide objects.
#include "frame/globals.h"

#include <cstring>

StatisticsRecord ZynStatistics;
ParametersRecord ZynParameters;
volatile LONG ZynEngineState = EngineStopped;
PDRIVER_OBJECT ZynDriverObject = nullptr;

// Zeroing first leaves every field that is not set later at 0; the two version fields are stamped
// afterwards because the memset would wipe them.
VOID ZynResetRecords(VOID)
{
    std::memset(&ZynStatistics, 0, sizeof(ZynStatistics));
    std::memset(&ZynParameters, 0, sizeof(ZynParameters));
    ZynStatistics.StatsVersion = StatisticsVersion;
    ZynParameters.ParametersVersion = ParametersVersionCurrent;
}
