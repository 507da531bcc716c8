// The piece-by-piece packet scan against the whole-file reader: for any
// bytes, in pieces of sizes the input's last byte chooses, the scan refuses
// what the reader refuses and counts the records the reader reads. The reader
// may refuse more: a packet whose records would not fit its memory (the scan
// keeps none).
#include "store/Packet.hpp"
#include "store/PacketScan.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t piece = 1 + data[size - 1] % 64;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size - 1);
    std::string read;
    try {
        read = std::to_string(
            linkhub::store::ParseBinaryPacket(bytes, "fuzz", linkhub::store::Codepage::Cp1256).records.size());
    } catch (const linkhub::store::PacketError& e) {
        read = std::string("error: ") + e.what();
    }
    std::string scanned;
    try {
        linkhub::store::PacketScan scan("fuzz");
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            scan.Feed(bytes.data() + at, std::min(piece, bytes.size() - at));
        scanned = std::to_string(scan.Finish());
    } catch (const linkhub::store::PacketError& e) {
        scanned = std::string("error: ") + e.what();
    }
    const bool readRefuses = read.rfind("error: ", 0) == 0;
    const bool scanRefuses = scanned.rfind("error: ", 0) == 0;
    if (readRefuses && read.find("in memory") != std::string::npos)
        return 0;
    if (readRefuses != scanRefuses || (!readRefuses && read != scanned))
        std::abort();
    return 0;
}
