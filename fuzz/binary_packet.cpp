// The binary dataset packet reader: any bytes give a packet or a PacketError.
#include "store/Packet.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        (void)linkhub::store::ParseBinaryPacket(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz",
                                                linkhub::store::Codepage::Cp1256);
    } catch (const linkhub::store::PacketError&) {
    }
    return 0;
}
