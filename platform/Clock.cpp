#include "platform/Clock.hpp"

#include <chrono>
#include <cmath>
#include <thread>

namespace linkhub {

RealClock::RealClock(double scale) : scale_(scale > 0 ? scale : 1.0) {}

int RealClock::ScaledMs(int ms) const
{
    if (ms <= 0)
        return 0;
    const double scaled = std::ceil(ms * scale_);
    return scaled < 1 ? 1 : static_cast<int>(scaled);
}

void RealClock::Sleep(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ScaledMs(ms)));
}

} // namespace linkhub
