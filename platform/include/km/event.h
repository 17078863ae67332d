// Events: notification (stay signalled until reset) and synchronization (auto-reset: a wait
// that is satisfied resets the event, and a set wakes one waiter).
#pragma once

#include "km/dispatcher.h"

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };

struct KEVENT {
    DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;

void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state);
// Signals the event; answers the previous state. increment and wait are accepted and ignored.
LONG KeSetEvent(PKEVENT event, LONG increment, BOOLEAN wait);
// Clears the event; answers the previous state.
LONG KeResetEvent(PKEVENT event);
void KeClearEvent(PKEVENT event);
LONG KeReadStateEvent(PKEVENT event);

inline constexpr LONG IO_NO_INCREMENT = 0;
