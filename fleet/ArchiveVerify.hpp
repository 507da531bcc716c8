#pragma once
// Whether a branch's archive is sound and holds what a restore needs, read in
// one pass with bounded memory and nothing written to disk: the ZIP structure
// (central directory, ZIP64, local headers, no junk, no overlaps, only plain
// relative entry names), every entry's password verifier and authentication
// code, its data decrypted and decompressed (stored, deflate, bzip2) under a
// bound on the output, its CRC where the entry has one, and the tables'
// packets (gnledger.cds, items.cds at the top level) parsed to their last
// record.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace linkhub::fleet {

struct VerifyLimits {
    // Bytes of output an entry may give per byte of its compressed data
    // (an entry of up to 1 MiB is never held to it).
    std::uint64_t maxRatio = 200;
    // Bytes an entry may give in all.
    std::uint64_t maxEntryBytes = 64ull << 30;
};

struct VerifyOutcome {
    bool ok = false;
    std::string reason;                                  // why not ok, for a person; empty when ok
    std::optional<std::int64_t> gnledgerRows, itemsRows; // rows of the tables' packets present
    std::vector<std::string> entries;                    // entry names in archive order
    std::uint64_t uncompressedBytes = 0;
};

// Never throws for anything in the archive; a file that cannot be read is a
// reason too ("cannot read the archive: ...").
VerifyOutcome VerifyArchive(const std::filesystem::path& archive, const std::string& password,
                            const VerifyLimits& limits = {});

} // namespace linkhub::fleet
