#pragma once
// Checks a binary dataset packet handed over piece by piece, as it comes out
// of an archive, and counts its records, without holding more than its
// metadata and one value's fixed bytes: a packet of any size is checked in a
// few kilobytes. It accepts what ParseBinaryPacket accepts (the same checks
// of the metadata and of every value), except that it keeps no records, so a
// packet too large for the reader's memory is still counted.
#include "store/Codepage.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace linkhub::store {

class PacketScan {
public:
    // `source` names the packet in errors.
    explicit PacketScan(std::string source, Codepage cp = Codepage::Cp1256);
    ~PacketScan();
    PacketScan(const PacketScan&) = delete;
    PacketScan& operator=(const PacketScan&) = delete;

    // The packet's next `n` bytes. PacketError (naming the offset) at the
    // first fault; after that the scan is over.
    void Feed(const char* data, std::size_t n);
    // The end of the packet: its record count, or PacketError when it is cut
    // short or carries bytes after its last record.
    std::uint64_t Finish();

private:
    struct State;
    std::unique_ptr<State> s_;
};

} // namespace linkhub::store
