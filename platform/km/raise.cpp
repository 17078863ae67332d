// The status raise.
#include "km/raise.h"

void ExRaiseStatus(NTSTATUS status) { throw ZynRaisedStatus{status}; }
