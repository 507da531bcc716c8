#pragma once
// Time is a seam: the countdown tick and every fixed wait of a run go through
// one Clock. The agent uses RealClock (optionally scaled for demos and end-to-end
// tests); unit tests use RecordingClock, which records waits without spending them.
#include <cstdint>
#include <vector>

namespace linkhub {

class Clock {
public:
    virtual ~Clock() = default;
    // A plain blocking wait of `ms` milliseconds (scaled by the clock).
    virtual void Sleep(int ms) = 0;
    // The wall-clock length of a nominal interval, e.g. the 500 ms tick.
    virtual int ScaledMs(int ms) const = 0;
    // Wall-clock time in seconds since the epoch: what the state file records.
    virtual std::int64_t NowSeconds() const;
};

class RealClock final : public Clock {
public:
    explicit RealClock(double scale = 1.0);
    void Sleep(int ms) override;
    int ScaledMs(int ms) const override;
    double scale() const { return scale_; }

private:
    double scale_;
};

class RecordingClock final : public Clock {
public:
    void Sleep(int ms) override { waits.push_back(ms); }
    int ScaledMs(int ms) const override { return ms; }
    std::int64_t NowSeconds() const override { return now; }
    std::vector<int> waits;
    std::int64_t now = 1'800'000'000; // a fixed wall-clock time tests may move
};

} // namespace linkhub
