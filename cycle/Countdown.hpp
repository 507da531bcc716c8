#pragma once
// The countdown text that Timer1Timer writes into LStatus.
#include <cstdint>
#include <string>

namespace linkhub {

// The text for `tickCount` ticks into a countdown of `intervalMinutes`, in
// Windows-1256 bytes, and the same converted to UTF-8 for the screen.
std::string CountdownTextCp1256(std::int32_t intervalMinutes, std::int32_t tickCount);
std::string CountdownText(std::int32_t intervalMinutes, std::int32_t tickCount);

} // namespace linkhub
