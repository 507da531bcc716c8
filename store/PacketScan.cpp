/*
 * Checks a binary packet that arrives in pieces, without keeping its records. Each Feed passes the
 * next bytes; Finish, called once after the last piece, reports trailing bytes or truncation and
 * returns the record count. State first gathers the metadata and parses it with
 * ParseBinaryMetadata. It then walks each record as a status byte, a null-flag bitmap with two
 * bits per field and, for each field with a value, either its fixed-size bytes or a length prefix
 * and that many bytes to pass over. A piece may end anywhere, even inside a value or prefix; State
 * keeps the partial bytes and the phase so the next Feed resumes there. Errors are PacketError
 * with the file offset, and after one every later call throws.
 */
#include "store/PacketScan.hpp"

#include "store/Internal.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace linkhub::store {

using namespace detail;

namespace {

// Metadata whose header does not say where the records begin is parsed from
// what has come so far, up to this much.
constexpr std::size_t kMaxOpenMetadata = std::size_t{1} << 20;
// Bit 1 of the packet properties: the header's data offset holds.
constexpr std::uint32_t kHasDataOffset = 2;

// Reads four bytes as a little-endian value, byte 0 lowest.
std::uint32_t Le32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Where the scan stands between pieces: Fixed and Prefix mean a value or a length prefix split
// across pieces, Skip means the data of a varying value, and Done means past the last record.
enum class Phase { Metadata, Status, Bitmap, Slot, Fixed, Prefix, Skip, Done };

// How one field's value is laid out in a record; at most one of fixed and prefix is non-zero.
struct Column {
    std::size_t fixed = 0;  // bytes of a value without a prefix
    std::size_t prefix = 0; // bytes of the length prefix otherwise
    bool check = false;     // its fixed values can be out of range
};

} // namespace

struct PacketScan::State {
    std::string source;
    Codepage cp;
    Phase phase = Phase::Metadata;
    // Kept as a file position so that errors can name it.
    std::uint64_t offset = 0;  // of the next byte in the packet
    std::string meta;          // the metadata while it comes
    std::size_t metaTried = 0; // size of `meta` at the last attempt (no data offset)
    BinaryMetadata md;
    std::vector<Column> columns;
    std::size_t bitmapSize = 0;
    // Records completed so far.
    std::uint64_t records = 0;
    // Bytes found after the last record and the offset where they begin; Finish reports them.
    std::uint64_t trailing = 0;
    std::uint64_t trailingAt = 0;
    // The record being read.
    std::vector<unsigned char> bitmap;
    // Index of the next field of the current record.
    std::size_t slot = 0;
    std::uint64_t bitmapAt = 0; // where the record's null flags start
    std::string held;           // a value's bytes or a prefix, when split between pieces
    std::uint64_t heldAt = 0;   // where they start
    std::uint64_t skip = 0;     // bytes of a varying value still to pass
    bool failed = false;

    [[noreturn]] void Fail(const std::string& what, std::uint64_t at)
    {
        // Marked failed before throwing, so a caller that catches the error still cannot feed
        // more.
        failed = true;
        throw PacketError(source + ": " + what + " at offset " + std::to_string(at));
    }

    void Metadata(const char*& p, std::size_t& n, bool end);
    void StartRecords();
    void Records(const unsigned char* p, std::size_t n);
    // Two flag bits per field, four fields to a byte; e.g. field 5 is bits 2–3 of bitmap byte 1.
    unsigned Bits(std::size_t k) const { return (bitmap[k / 4] >> ((k % 4) * 2)) & 3u; }
    void Value(const unsigned char* v, std::uint64_t at);
    void Prefix(const unsigned char* v, std::uint64_t at);
};

// Takes metadata bytes from p/n and advances both by what it takes; what is left in them belongs
// to the records. `end` says that no more bytes will come, which forces a parse.
void PacketScan::State::Metadata(const char*& p, std::size_t& n, bool end)
{
    // How much of the packet the metadata takes, once the header says.
    std::size_t want = kHeaderSize;
    bool known = false;
    auto decide = [&] {
        if (meta.size() < kHeaderSize)
            return;
        const auto* h = reinterpret_cast<const unsigned char*>(meta.data());
        const std::uint32_t magic = Le32(h);
        if (IsXmlPacket(meta).value_or(false))
            Fail("an XML packet, which is read only whole, not piece by piece", 0);
        if (magic != kMagic && magic != kOldMagic)
            ParseBinaryMetadata(meta, source, cp); // says why, as the reader does
        if (Le32(h + kPropertiesOffset) & kHasDataOffset) {
            // The data offset is the 16-bit little-endian value in header bytes 22 and 23; a
            // smaller value still waits for the whole header.
            want = std::max<std::size_t>(kHeaderSize, static_cast<std::size_t>(h[22] | h[23] << 8));
            known = true;
        } else {
            // With no data offset, it takes in up to 1 MiB and tries to parse as the data grows.
            want = kMaxOpenMetadata;
        }
    };
    // Run first in case earlier pieces already completed the header; the loop decides again only
    // at the moment the header fills.
    decide();
    while (n > 0 && meta.size() < want) {
        const std::size_t take = std::min(n, want - meta.size());
        meta.append(p, take);
        p += take;
        n -= take;
        offset += take;
        if (meta.size() == kHeaderSize)
            decide();
    }
    if (meta.size() < kHeaderSize && !end)
        return;
    if (known) {
        if (meta.size() < want && !end)
            return;
        md = ParseBinaryMetadata(meta, source, cp);
    } else {
        // Tried again only when what has come has doubled, and at the end.
        if (!end && meta.size() < want && meta.size() < 2 * metaTried + kHeaderSize)
            return;
        metaTried = meta.size();
        try {
            md = ParseBinaryMetadata(meta, source, cp);
        } catch (const PacketError&) {
            // A failed parse counts as metadata not yet complete until the cap or the end is
            // reached; only then does the error stand.
            if (!end && meta.size() < want)
                return;
            failed = true;
            throw;
        }
    }
    // What came after the metadata belongs to the records.
    const std::string rest = meta.substr(std::min(md.end, meta.size()));
    offset -= rest.size();
    meta.clear();
    meta.shrink_to_fit();
    StartRecords();
    Records(reinterpret_cast<const unsigned char*>(rest.data()), rest.size());
}

// Derives each field's layout from the parsed metadata; e.g. 9 fields give a bitmap of (9 + 3) / 4
// = 3 bytes.
void PacketScan::State::StartRecords()
{
    for (std::size_t k = 0; k < md.packet.fields.size(); ++k) {
        Column c;
        c.fixed = FixedValueBytes(md.packet.fields[k].kind, md.layouts[k]);
        // A field with no fixed size is stored as a length prefix of layouts[k].size bytes,
        // followed by that many data bytes.
        c.prefix = c.fixed == 0 ? md.layouts[k].size : 0;
        c.check = FixedValueNeedsCheck(md.packet.fields[k].kind);
        columns.push_back(c);
    }
    bitmapSize = (columns.size() + 3) / 4;
    bitmap.reserve(bitmapSize);
    phase = Phase::Status;
}

// Gets a complete fixed-size value at offset `at`. Only kinds whose bytes can hold out-of-range
// values are checked; the rest are passed over unread.
void PacketScan::State::Value(const unsigned char* v, std::uint64_t at)
{
    const Column& c = columns[slot];
    if (c.check)
        CheckFixedValue(std::string_view(reinterpret_cast<const char*>(v), c.fixed), at, md.packet.fields[slot],
                        md.layouts[slot], cp, source);
    ++slot;
    phase = Phase::Slot;
}

// Assembles the little-endian length from the highest prefix byte down, e.g. a 2-byte prefix 05 01
// gives 0x0105 = 261 bytes to pass over.
void PacketScan::State::Prefix(const unsigned char* v, std::uint64_t at)
{
    const Column& c = columns[slot];
    std::uint64_t len = 0;
    for (std::size_t i = c.prefix; i-- > 0;)
        len = (len << 8) | v[i];
    if ((len & 0x80000000u) && c.prefix == 4)
        Fail("value of field '" + md.packet.fields[slot].name + "' was not included in the packet", at);
    skip = len;
    ++slot;
    // An empty value goes straight back to Slot.
    phase = skip > 0 ? Phase::Skip : Phase::Slot;
}

// Consumes n record bytes from p through as many phases as they cover and stops where the piece
// ends; offset always holds the file position of p.
void PacketScan::State::Records(const unsigned char* p, std::size_t n)
{
    const std::size_t slots = columns.size();
    // Slot also runs with no bytes left, because fields with no stored value and the end of a
    // record need none.
    while (n > 0 || phase == Phase::Slot) {
        switch (phase) {
        case Phase::Status:
            // Once the promised count is reached, no status byte is taken; anything left in this
            // piece falls to Done as trailing data.
            if (records == md.rows) {
                phase = Phase::Done;
                trailingAt = offset;
                break;
            }
            ++p;
            --n;
            ++offset;
            bitmap.clear();
            slot = 0;
            bitmapAt = offset;
            // A packet with no fields has no bitmap, so each of its records is just its status
            // byte.
            phase = bitmapSize > 0 ? Phase::Bitmap : Phase::Slot;
            break;
        case Phase::Bitmap: {
            const std::size_t take = std::min(n, bitmapSize - bitmap.size());
            bitmap.insert(bitmap.end(), p, p + take);
            p += take;
            n -= take;
            offset += take;
            if (bitmap.size() == bitmapSize)
                phase = Phase::Slot;
            break;
        }
        case Phase::Slot:
            while (slot < slots) {
                const unsigned bits = Bits(slot);
                // Flags 3 are invalid, 0 means the value's bytes follow, and any other flag means
                // nothing is stored for the field. The error points at the bitmap byte that holds
                // the flags.
                if (bits == 3)
                    Fail("invalid null flags for field '" + md.packet.fields[slot].name + "' in record " +
                             std::to_string(records + 1),
                         bitmapAt + slot / 4);
                if (bits == 0)
                    break;
                ++slot;
            }
            if (slot == slots) {
                ++records;
                phase = Phase::Status;
                if (n == 0)
                    return;
                break;
            }
            if (n == 0)
                return;
            {
                const Column& c = columns[slot];
                const std::size_t need = c.fixed > 0 ? c.fixed : c.prefix;
                // The fast path reads the value or prefix in place, without copying.
                if (n >= need) { // the whole value or prefix is here
                    const std::uint64_t at = offset;
                    p += need;
                    n -= need;
                    offset += need;
                    if (c.fixed > 0)
                        Value(p - need, at);
                    else
                        Prefix(p - need, at);
                } else {
                    // The piece ends inside the value or prefix. Nothing is taken here; the next
                    // phase gathers the bytes into `held`, with heldAt kept for errors.
                    held.clear();
                    heldAt = offset;
                    phase = c.fixed > 0 ? Phase::Fixed : Phase::Prefix;
                }
            }
            break;
        case Phase::Fixed:
        case Phase::Prefix: {
            const Column& c = columns[slot];
            const std::size_t need = c.fixed > 0 ? c.fixed : c.prefix;
            const std::size_t take = std::min(n, need - held.size());
            held.append(reinterpret_cast<const char*>(p), take);
            p += take;
            n -= take;
            offset += take;
            if (held.size() == need) {
                const auto* v = reinterpret_cast<const unsigned char*>(held.data());
                // The split value is checked from `held`, at the offset where it began.
                if (phase == Phase::Fixed)
                    Value(v, heldAt);
                else
                    Prefix(v, heldAt);
            }
            break;
        }
        case Phase::Skip: {
            const std::uint64_t take = std::min<std::uint64_t>(n, skip);
            p += take;
            // take is at most n, so the cast cannot lose bits.
            n -= static_cast<std::size_t>(take);
            offset += take;
            skip -= take;
            if (skip == 0)
                phase = Phase::Slot;
            break;
        }
        case Phase::Done:
            // Trailing bytes are only counted here; Finish reports them with the offset where they
            // began.
            trailing += n;
            offset += n;
            return;
        // Records runs only after the metadata is done, so this phase takes no bytes.
        case Phase::Metadata: return;
        }
    }
}

PacketScan::PacketScan(std::string source, Codepage cp) : s_(std::make_unique<State>())
{
    s_->source = std::move(source);
    s_->cp = cp;
}

// Defined here, where State is complete, because std::unique_ptr needs the full type to destroy
// it.
PacketScan::~PacketScan() = default;

void PacketScan::Feed(const char* data, std::size_t n)
{
    State& s = *s_;
    if (s.failed)
        throw PacketError(s.source + ": the scan already failed");
    try {
        if (s.phase == Phase::Metadata) {
            // Metadata advances data and n past what it took, so Records gets only what follows
            // the metadata in this piece.
            s.Metadata(data, n, false);
            if (s.phase == Phase::Metadata)
                return;
        }
        s.Records(reinterpret_cast<const unsigned char*>(data), n);
    } catch (...) {
        s.failed = true;
        throw;
    }
}

// Call once after the last Feed; on success it returns the number of records, which equals the
// header's count.
std::uint64_t PacketScan::Finish()
{
    State& s = *s_;
    if (s.failed)
        throw PacketError(s.source + ": the scan already failed");
    try {
        // Forces a parse of metadata that never reached its wanted size, so it succeeds or fails
        // now.
        if (s.phase == Phase::Metadata) {
            const char* p = nullptr;
            std::size_t n = 0;
            s.Metadata(p, n, true);
        }
        // A piece that ended just after the last record leaves the phase at Status, so Done is set
        // here.
        if (s.phase == Phase::Status && s.records == s.md.rows)
            s.phase = Phase::Done, s.trailingAt = s.offset;
        if (s.phase == Phase::Done && s.trailing > 0)
            s.Fail(std::to_string(s.trailing) + " bytes of trailing data after the last record", s.trailingAt);
        // E.g. a header promising 3 records, with data ending inside the second, reports "ends in
        // record 2".
        if (s.phase != Phase::Done)
            s.Fail("truncated: the header promises " + std::to_string(s.md.rows) +
                       " records, the packet ends in record " + std::to_string(s.records + 1),
                   s.offset);
    } catch (...) {
        s.failed = true;
        throw;
    }
    return s.records;
}

} // namespace linkhub::store
