#pragma once
// The single-byte code pages of the accounting system's files, as fixed
// tables compiled into the program: the Linux and the Windows builds turn the
// same bytes into the same text and back, whatever the C library or the
// machine's locale would do (Windows' own converter maps characters outside
// the code page to other bytes than the Linux one).
#include <array>
#include <cstdint>

namespace linkhub {

// Code point of each byte. Bytes a code page leaves undefined map to the
// same-numbered C1 control, as Windows does, so every byte string survives a
// round trip.
const std::array<std::uint32_t, 256>& Cp1256ToUnicode();
const std::array<std::uint32_t, 256>& Cp1252ToUnicode();

} // namespace linkhub
