/*
 * RealClock multiplies every nominal wait by its scale before sleeping, so demos and end-to-end
 * tests run the same waits faster or slower; NowSeconds reads the system clock in whole seconds.
 */
#include "platform/Clock.hpp"

#include <chrono>
#include <cmath>
#include <thread>

namespace linkhub {

std::int64_t Clock::NowSeconds() const
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A zero or negative scale falls back to 1.0 (real time).
RealClock::RealClock(double scale) : scale_(scale > 0 ? scale : 1.0) {}

int RealClock::ScaledMs(int ms) const
{
    if (ms <= 0)
        return 0;
    // Rounded up, with a floor of 1 ms, so a positive wait never becomes zero: 500 ms at scale
    // 0.001 gives 0.5, which becomes 1.
    const double scaled = std::ceil(ms * scale_);
    return scaled < 1 ? 1 : static_cast<int>(scaled);
}

void RealClock::Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ScaledMs(ms))); }

} // namespace linkhub
