// The start-up status raise and its catch: the one exception the driver uses.
//
// ExRaiseStatus leaves the current routine by raising a status; KeCatchRaisedStatus runs a body
// and answers the status it raised, or STATUS_SUCCESS when it finished normally.
#pragma once

#include <utility>

#include "km/ntstatus.h"

[[noreturn]] void ExRaiseStatus(NTSTATUS status);

struct ZynRaisedStatus {
    NTSTATUS Status;
};

template <class Body>
NTSTATUS KeCatchRaisedStatus(Body&& body)
{
    try {
        std::forward<Body>(body)();
    } catch (const ZynRaisedStatus& raised) {
        return raised.Status;
    }
    return STATUS_SUCCESS;
}
