#pragma once
// Whether a branch's archive is sound and holds what a restore needs, read in
// one pass with bounded memory and nothing written to disk: the ZIP structure
// (central directory, ZIP64, local headers, no junk, no overlaps, only plain
// relative entry names), every entry's password verifier and authentication
// code, its data decrypted and decompressed (stored, deflate, bzip2) under a
// bound on the output, its CRC where the entry has one, and the tables'
// packets (gnledger.cds, items.cds at the top level) parsed to their last
// record, in the binary form or the XML form (the two a restore loads).
#include <cstdint>
#include <filesystem>
#include <memory>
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
    // Bytes a table's packet in XML form may take. That form is read whole,
    // and takes about twelve times its size in memory (a 4 MiB packet of
    // 25,000 rows: a peak of 54 MiB; 8 MiB: 96 MiB), so that two checks at
    // once stay within the collector's 128 MiB. The binary form, the
    // agent's, is scanned piece by piece at any size.
    std::uint64_t maxXmlBytes = 4ull << 20;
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

// The same check on an archive that is still arriving (a download), so that
// it is done when the last byte lands. Made with the archive's size and its
// last bytes (fetched first: the central directory is at the end; kTailBytes
// hold a backup's), then fed every byte in order from the first, from one
// thread; it checks on a thread of its own, holding a few megabytes of the
// stream at most (a slower check slows the feed). Finish, after the last
// byte, gives what VerifyArchive would say of the bytes fed, or nothing when
// they could not be checked in one pass (a directory beyond the tail, a
// stream that is not the tail's archive, a stream cut short): the file is
// checked then. Destroying it unfinished abandons the check.
class StreamVerify {
public:
    static constexpr std::size_t kTailBytes = 256 * 1024;
    StreamVerify(std::uint64_t size, std::string tail, std::string password, const VerifyLimits& limits = {});
    ~StreamVerify();
    StreamVerify(const StreamVerify&) = delete;
    StreamVerify& operator=(const StreamVerify&) = delete;
    void Feed(const char* data, std::size_t n);
    std::optional<VerifyOutcome> Finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace linkhub::fleet
