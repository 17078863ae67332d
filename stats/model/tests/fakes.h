// Test stand-ins for the driver and the clock.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "model/statssource.h"

// A driver whose records the test sets; absent drivers answer false.
class FakeSource final : public iStatsSource {
public:
    bool ReadStatistics(StatisticsRecord* record) override
    {
        std::lock_guard<std::mutex> hold(lock);
        reads += 1;
        if (!present) {
            return false;
        }
        *record = statistics;
        return true;
    }
    bool ReadParameters(ParametersRecord* record) override
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!present) {
            return false;
        }
        *record = parameters;
        return true;
    }

    std::mutex lock;
    bool present = true;
    StatisticsRecord statistics = {};
    ParametersRecord parameters = {};
    std::atomic<int> reads{0};
};

// A clock the test sets.
class FakeClock final : public iStatsClock {
public:
    std::uint32_t TickCountMs() override { return tick; }
    std::string DateTimeText() override { return text; }

    std::atomic<std::uint32_t> tick{0};
    std::string text = "12/5/2026 3:04:05 PM";
};
