// One connection of zynnbdtorture: its libnbd handle, its thread and its requests in flight.
#pragma once

#include <libnbd.h>

#include <cstdint>
#include <random>
#include <vector>

#include "load.h"

namespace zyn::torture {

struct Connection {
    Shared* S = nullptr;
    unsigned Index = 0;
    nbd_handle* Handle = nullptr;
    std::mt19937_64 Random;
    std::vector<Op*> InFlight;
    bool Dead = false;

    std::uint64_t Below(std::uint64_t n) { return n <= 1 ? 0 : Random() % n; }

    // Checks a read's data against the model.
    void Verify(const Op& op);

    // The answer to one request (libnbd calls it from nbd_poll on this thread).
    void Done(Op* op, int error);

    static int OnDone(void* context, int* error);

    // A range of the span: 4 KiB-aligned, or any offset and length; within whole sectors in
    // crash mode for writes.
    void PickRange(bool write, std::uint64_t* offset, std::uint64_t* length);

    bool Budget();

    // Sends one random request; false when none could be sent now.
    bool SubmitOne();

    // Sends a read of [offset, offset + length) and waits for it (the final read-back).
    bool ReadBack(std::uint64_t offset, std::uint64_t length);

    // Waits for answers; with all, until none is in flight. False when the connection died or
    // a request hung.
    bool Pump(bool all);

    void Run();

    // Reads its share of the span back, in pieces of at most a MB.
    void FinalRead(unsigned connections);
};

}  // namespace zyn::torture
