#include "Bzip2Decode.hpp"

#include "platform/LargePages.hpp"

#include <isa-l/crc.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace linkhub::fleet {

namespace {

constexpr std::uint64_t kBlockMagic = 0x314159265359ull;
constexpr std::uint64_t kEndMagic = 0x177245385090ull;
constexpr unsigned kMaxGroups = 6;
constexpr unsigned kMaxSelectors = 18002; // (900000 + 1) / 50, rounded up
constexpr unsigned kMaxAlpha = 258;       // 256 byte values, RUNA/RUNB in place of one, end of block
constexpr unsigned kMaxCodeLength = 20;
// Blocks decoded together, each walked from both ends: eight walks keep
// enough misses in flight; more blocks (measured: six, eight) only make the
// tables outgrow what the caches can help with, and cost memory (8 MB each).
constexpr std::size_t kLanes = 4;
// A batch also takes a fifth block while the four are short (the archiver's
// last block of each piece it compresses is): memory goes by the bytes the
// blocks fill, and the walks of a short block leave the others' to go on
// with fewer misses in flight.
constexpr std::size_t kMostBlocks = kLanes + 1;
constexpr std::size_t kOutChunk = 256 * 1024;

// MSB-first bit reader over the bytes held. Reading past their end gives
// zero bits and is remembered: a block that needed them is not complete yet.
class Bits {
public:
    Bits(const unsigned char* p, std::size_t size, std::uint64_t bit)
        : p_(p), size_(size), byte_(static_cast<std::size_t>(bit / 8))
    {
        Refill();
        Skip(static_cast<unsigned>(bit % 8));
    }
    // At least 56 bits in hand afterwards.
    void Refill()
    {
        if (byte_ + 8 <= size_) {
            std::uint64_t v;
            std::memcpy(&v, p_ + byte_, 8);
            if constexpr (std::endian::native == std::endian::little)
                v = __builtin_bswap64(v);
            buf_ |= v >> count_;
            byte_ += (63 - count_) >> 3;
            count_ |= 56;
            return;
        }
        while (count_ <= 56) {
            const std::uint64_t b = byte_ < size_ ? p_[byte_] : 0;
            buf_ |= b << (56 - count_);
            ++byte_;
            count_ += 8;
        }
    }
    // The next n (1-32) bits without taking them; needs n in hand.
    std::uint32_t Peek(unsigned n) const { return static_cast<std::uint32_t>(buf_ >> (64 - n)); }
    void Skip(unsigned n)
    {
        buf_ <<= n;
        count_ -= n;
    }
    std::uint32_t Get(unsigned n)
    {
        Refill();
        const std::uint32_t v = Peek(n);
        Skip(n);
        return v;
    }
    std::uint64_t bit() const { return std::uint64_t{byte_} * 8 - count_; }
    // Whether bits past the end were taken, or looked at.
    bool Overran() const { return bit() > std::uint64_t{size_} * 8; }
    bool LookedPast() const { return byte_ > size_; }

private:
    const unsigned char* p_;
    std::size_t size_;
    std::size_t byte_;
    std::uint64_t buf_ = 0;
    unsigned count_ = 0;
};

// A canonical Huffman code: the first 10 bits through a table, longer codes
// by their lengths' first codes.
class Huffman {
public:
    static constexpr unsigned kFast = 10;

    // Codes are handed out in order of length, then symbol. Lengths that
    // over-fill the code space leave the last codes no bit pattern: those
    // symbols cannot occur (the same reading libbz2 has of such tables).
    void Build(const std::uint8_t* lengths, unsigned n)
    {
        std::array<std::uint16_t, kMaxCodeLength + 2> count{};
        for (unsigned s = 0; s < n; ++s)
            ++count[lengths[s]];
        std::uint32_t code = 0;
        std::uint16_t at = 0;
        for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
            first_[len] = code;
            count_[len] = count[len];
            offset_[len] = at;
            at = static_cast<std::uint16_t>(at + count[len]);
            code += count[len];
            code <<= 1;
        }
        std::array<std::uint16_t, kMaxCodeLength + 1> next{};
        for (unsigned len = 1; len <= kMaxCodeLength; ++len)
            next[len] = offset_[len];
        for (unsigned s = 0; s < n; ++s)
            sorted_[next[lengths[s]]++] = static_cast<std::uint16_t>(s);
        fast_.fill(0);
        for (unsigned len = 1; len <= kFast; ++len)
            for (unsigned k = 0; k < count_[len] && first_[len] + k < (1u << len); ++k) {
                const unsigned sym = sorted_[offset_[len] + k];
                const unsigned from = (first_[len] + k) << (kFast - len);
                const unsigned span = 1u << (kFast - len);
                for (unsigned e = 0; e < span; ++e)
                    fast_[from + e] = static_cast<std::uint16_t>(len << 9 | sym);
            }
    }
    // The next symbol, or -1 for bits that are no code.
    int Decode(Bits& b) const
    {
        b.Refill();
        const std::uint32_t top = b.Peek(kMaxCodeLength);
        const unsigned e = fast_[top >> (kMaxCodeLength - kFast)];
        if (e != 0) {
            b.Skip(e >> 9);
            return static_cast<int>(e & 511);
        }
        for (unsigned len = kFast + 1; len <= kMaxCodeLength; ++len) {
            const std::uint32_t c = (top >> (kMaxCodeLength - len)) - first_[len];
            if (c < count_[len]) {
                b.Skip(len);
                return sorted_[offset_[len] + c];
            }
        }
        return -1;
    }

private:
    std::array<std::uint16_t, 1u << kFast> fast_{}; // length << 9 | symbol; 0: look further
    std::array<std::uint32_t, kMaxCodeLength + 1> first_{};
    std::array<std::uint32_t, kMaxCodeLength + 1> count_{};
    std::array<std::uint16_t, kMaxCodeLength + 1> offset_{};
    std::array<std::uint16_t, kMaxAlpha> sorted_{};
};

// The byte at `index` of the move-to-front list, moved to its front. Most
// indexes are small: the first sixteen bytes move as two words in registers
// (a byte-wise shift would become a call to memmove).
std::uint8_t MoveToFront(std::uint8_t* front, unsigned index)
{
    const std::uint8_t v = front[index];
    if constexpr (std::endian::native == std::endian::little) {
        if (index < 16) {
            std::uint64_t lo, hi;
            std::memcpy(&lo, front, 8);
            std::memcpy(&hi, front + 8, 8);
            const std::uint64_t shiftedLo = lo << 8 | v;
            if (index < 8) {
                const std::uint64_t keep = index == 7 ? 0 : ~std::uint64_t{0} << (8 * (index + 1));
                lo = (lo & keep) | (shiftedLo & ~keep);
            } else {
                const std::uint64_t shiftedHi = hi << 8 | lo >> 56;
                const std::uint64_t keep = index == 15 ? 0 : ~std::uint64_t{0} << (8 * (index - 7));
                hi = (hi & keep) | (shiftedHi & ~keep);
                lo = shiftedLo;
            }
            std::memcpy(front, &lo, 8);
            std::memcpy(front + 8, &hi, 8);
            return v;
        }
    }
    std::memmove(front + 1, front, index);
    front[0] = v;
    return v;
}

} // namespace

std::uint32_t Bzip2Crc(std::uint32_t crc, const unsigned char* p, std::size_t n)
{
    // ISA-L folds the MSB-first CRC-32 with carry-less multiplication where
    // the processor has it; eight table look-ups for eight bytes cost about
    // 3 % of decoding. It inverts the CRC on the way in and out; ours is
    // carried uninverted.
    return ~crc32_ieee(~crc, p, n);
}

struct Bzip2Decoder::Block {
    explicit Block(std::uint32_t cap) : capacity(cap), tt(Table(cap)), back(Table(cap)), bytes(new unsigned char[cap])
    {
    }
    // The walks read these at random: large pages spare them most address
    // translation misses (about a tenth of the decoding time).
    struct Free {
        void operator()(std::uint32_t* p) const { FreeLargePages(p); }
    };
    using TablePtr = std::unique_ptr<std::uint32_t[], Free>;
    static TablePtr Table(std::uint32_t cap)
    {
        return TablePtr(static_cast<std::uint32_t*>(AllocateLargePages(std::size_t{cap} * sizeof(std::uint32_t))));
    }
    std::uint32_t capacity;
    TablePtr tt;                            // per sorted position: the next one << 8 | its byte
    TablePtr back;                          // the other way: the sorted position before << 8 | its byte
    std::unique_ptr<unsigned char[]> bytes; // the symbols' bytes, then the block's bytes in order
    std::uint32_t n = 0;
    std::uint32_t origin = 0;
    std::uint32_t crc = 0;
    Huffman tables[kMaxGroups];
    std::uint8_t selectors[kMaxSelectors];
};

Bzip2Decoder::Bzip2Decoder() = default;
Bzip2Decoder::~Bzip2Decoder() = default;

std::string Bzip2Decoder::Fail(std::string why)
{
    failed_ = why;
    return why;
}

std::string Bzip2Decoder::Feed(const unsigned char* p, std::size_t n, const Sink& out)
{
    if (!failed_.empty())
        return failed_;
    if (ended_) {
        if (n > 0)
            return Fail("data after the end of its compressed stream");
        return {};
    }
    // Drop the bytes already taken, then hold the new ones after the rest.
    const std::size_t taken = static_cast<std::size_t>(bit_ / 8);
    if (taken > 0) {
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(taken));
        bit_ -= taken * 8;
    }
    in_.insert(in_.end(), p, p + n);
    return Pump(out, false);
}

std::string Bzip2Decoder::Finish(const Sink& out)
{
    if (!failed_.empty())
        return failed_;
    if (ended_)
        return {};
    return Pump(out, true);
}

std::string Bzip2Decoder::Pump(const Sink& out, bool last)
{
    while (!ended_) {
        if (level_ == 0) {
            if (in_.size() < 4) {
                if (last)
                    return Fail("its compressed data ends before the end of the stream");
                return {};
            }
            if (in_[0] != 'B' || in_[1] != 'Z' || in_[2] != 'h' || in_[3] < '1' || in_[3] > '9')
                return Fail("the bzip2 data is damaged (no bzip2 stream header)");
            level_ = static_cast<unsigned>(in_[3] - '0');
            bit_ = 32;
        }
        const std::size_t held = in_.size() - static_cast<std::size_t>(bit_ / 8);
        if (!last && held < waitFor_)
            return {};
        std::string why;
        switch (ParseNext(why)) {
        case Step::kFailed: return Fail("the bzip2 data is damaged (" + why + ")");
        case Step::kNeedMore:
            if (last)
                return Fail("its compressed data ends before the end of the stream");
            // Try again once there is twice as much: a block is parsed a
            // bounded number of times whatever the pieces' sizes.
            waitFor_ = std::max(held * 2, std::size_t{4096});
            return {};
        case Step::kDone: break;
        }
        // The next block is likely about as large as the largest so far.
        waitFor_ = blockBytes_ + blockBytes_ / 16;
        std::uint64_t filled = 0;
        for (const auto& k : pending_)
            filled += k->n;
        if (filled * 8 >= std::uint64_t{kLanes} * 7 * 100000u * level_ || pending_.size() >= kMostBlocks || ended_) {
            if (std::string problem = Flush(out); !problem.empty())
                return Fail(problem);
        }
    }
    if (combined_ != endCrc_)
        return Fail("the bzip2 data is damaged (the stream's CRC does not match its blocks')");
    // The end marker is padded to a whole byte; nothing may follow.
    if (in_.size() > (bit_ + 7) / 8)
        return Fail("data after the end of its compressed stream");
    return {};
}

Bzip2Decoder::Step Bzip2Decoder::ParseNext(std::string& why)
{
    Bits b(in_.data(), in_.size(), bit_);
    // A problem seen with bits past the end may just be a block not all here.
    auto fail = [&](const char* what) {
        if (b.LookedPast())
            return Step::kNeedMore;
        why = what;
        return Step::kFailed;
    };
    const std::uint64_t magic = std::uint64_t{b.Get(24)} << 24 | b.Get(24);
    const std::uint32_t crc = b.Get(32);
    if (magic == kEndMagic) {
        if (b.Overran())
            return Step::kNeedMore;
        endCrc_ = crc; // checked once the blocks still held are out
        bit_ = b.bit();
        ended_ = true;
        return Step::kDone;
    }
    if (magic != kBlockMagic)
        return fail("no block or end marker where one should start");
    if (b.Get(1) != 0)
        return fail("a randomised block, as only bzip2 0.9.0 and older wrote; not decoded here");
    const std::uint32_t origin = b.Get(24);

    std::uint8_t symbolByte[256];
    unsigned inUse = 0;
    const std::uint32_t ranges = b.Get(16);
    for (unsigned i = 0; i < 16; ++i) {
        if ((ranges & (0x8000u >> i)) == 0)
            continue;
        const std::uint32_t bits = b.Get(16);
        for (unsigned j = 0; j < 16; ++j)
            if ((bits & (0x8000u >> j)) != 0)
                symbolByte[inUse++] = static_cast<std::uint8_t>(i * 16 + j);
    }
    if (inUse == 0)
        return fail("a block that uses no byte value");
    const unsigned alpha = inUse + 2;

    const unsigned groups = b.Get(3);
    if (groups < 2 || groups > kMaxGroups)
        return fail("a block with a wrong number of Huffman tables");
    const unsigned selectorCount = b.Get(15);
    if (selectorCount == 0)
        return fail("a block with no selectors");

    if (spare_.empty() || spare_.back()->capacity != 100000u * level_)
        spare_.push_back(std::make_unique<Block>(100000u * level_));
    Block& k = *spare_.back();

    std::uint8_t groupOrder[kMaxGroups] = {0, 1, 2, 3, 4, 5};
    for (unsigned i = 0; i < selectorCount; ++i) {
        unsigned j = 0;
        while (b.Get(1) != 0)
            if (++j >= groups)
                return fail("a selector past the Huffman tables");
        const std::uint8_t g = groupOrder[j];
        for (; j > 0; --j)
            groupOrder[j] = groupOrder[j - 1];
        groupOrder[0] = g;
        // More selectors than a block can use are read and then ignored.
        if (i < kMaxSelectors)
            k.selectors[i] = g;
    }
    const unsigned selectors = std::min(selectorCount, kMaxSelectors);

    std::uint8_t lengths[kMaxAlpha];
    for (unsigned t = 0; t < groups; ++t) {
        unsigned len = b.Get(5);
        for (unsigned s = 0; s < alpha; ++s) {
            for (;;) {
                if (len < 1 || len > kMaxCodeLength)
                    return fail("a Huffman code length out of range");
                if (b.Get(1) == 0)
                    break;
                len = b.Get(1) == 0 ? len + 1 : len - 1;
            }
            lengths[s] = static_cast<std::uint8_t>(len);
        }
        k.tables[t].Build(lengths, alpha);
    }

    // The symbols: move-to-front indexes, runs of the front byte written in
    // RUNA/RUNB digits, and the end of the block.
    const std::uint32_t limit = k.capacity;
    unsigned char* ll = k.bytes.get();
    std::uint32_t counts[256] = {};
    std::uint8_t front[256] = {}; // all of it: the first sixteen bytes move as words
    std::memcpy(front, symbolByte, inUse);
    const unsigned endOfBlock = inUse + 1;
    std::uint32_t n = 0;
    std::uint64_t run = 0, weight = 1;
    unsigned group = 0, left = 0;
    const Huffman* table = nullptr;
    for (;;) {
        if (left == 0) {
            if (group >= selectors)
                return fail("more symbols than its selectors cover");
            table = &k.tables[k.selectors[group++]];
            left = 50;
        }
        --left;
        const int sym = table->Decode(b);
        if (sym < 0)
            return fail("bits that are no Huffman code");
        if (sym <= 1) {
            run += weight << sym;
            weight <<= 1;
            if (run > limit - n)
                return fail("a block longer than its stream's block size");
            continue;
        }
        if (run > 0) {
            const std::uint8_t v = front[0];
            std::memset(ll + n, v, static_cast<std::size_t>(run));
            counts[v] += static_cast<std::uint32_t>(run);
            n += static_cast<std::uint32_t>(run);
            run = 0;
            weight = 1;
        }
        if (static_cast<unsigned>(sym) == endOfBlock)
            break;
        const unsigned index = static_cast<unsigned>(sym) - 1;
        const std::uint8_t v = MoveToFront(front, index);
        if (n >= limit)
            return fail("a block longer than its stream's block size");
        ll[n++] = v;
        ++counts[v];
    }
    if (b.Overran())
        return Step::kNeedMore;
    if (origin >= n)
        return fail("a block whose start lies past its end");

    // Each position's successor in the text, found through the sorted order.
    std::uint32_t at[256];
    std::uint32_t sum = 0;
    for (unsigned v = 0; v < 256; ++v) {
        at[v] = sum;
        sum += counts[v];
    }
    std::uint32_t* tt = k.tt.get();
    std::uint32_t* back = k.back.get();
    // A run of one byte lands in one stretch of its bucket: taken whole, the
    // bucket's count is not read back right after each write.
    for (std::uint32_t i = 0; i < n;) {
        const unsigned char v = ll[i];
        std::uint32_t r = 1;
        while (i + r < n && ll[i + r] == v)
            ++r;
        const std::uint32_t j = at[v];
        at[v] = j + r;
        for (std::uint32_t m = 0; m < r; ++m) {
            tt[j + m] = (i + m) << 8 | v;
            back[i + m] = (j + m) << 8 | v;
        }
        i += r;
    }
    k.n = n;
    k.origin = origin;
    k.crc = crc;

    blockBytes_ = std::max(blockBytes_, static_cast<std::size_t>((b.bit() - bit_) / 8));
    bit_ = b.bit();
    pending_.push_back(std::move(spare_.back()));
    spare_.pop_back();
    return Step::kDone;
}

namespace {

// One walk through a block's order: from its start forwards, or from its
// end backwards; each step gives one byte.
struct Walk {
    const std::uint32_t* next; // per position: the position after (before) << 8 | the byte
    unsigned char* out;        // where the next byte goes
    std::ptrdiff_t stride;     // 1 forwards, -1 backwards
    std::uint32_t pos;
    std::uint32_t left;
};

// `steps` steps of each of L walks, interleaved: their loads do not depend
// on one another, so their cache misses overlap.
template <std::size_t L>
void WalkTogether(Walk* const* w, std::uint32_t steps)
{
    const std::uint32_t* next[L];
    unsigned char* out[L];
    std::ptrdiff_t stride[L];
    std::uint32_t pos[L];
    for (std::size_t l = 0; l < L; ++l) {
        next[l] = w[l]->next;
        out[l] = w[l]->out;
        stride[l] = w[l]->stride;
        pos[l] = w[l]->pos;
    }
    for (std::uint32_t s = 0; s < steps; ++s) {
        std::uint32_t u[L];
#pragma GCC unroll 16
        for (std::size_t l = 0; l < L; ++l)
            u[l] = next[l][pos[l]];
#pragma GCC unroll 16
        for (std::size_t l = 0; l < L; ++l) {
            *out[l] = static_cast<unsigned char>(u[l]);
            out[l] += stride[l];
            pos[l] = u[l] >> 8;
        }
    }
    for (std::size_t l = 0; l < L; ++l) {
        w[l]->out = out[l];
        w[l]->pos = pos[l];
        w[l]->left -= steps;
    }
}

} // namespace

std::string Bzip2Decoder::Flush(const Sink& out)
{
    // Each block from both ends, up to its middle.
    Walk walks[2 * kMostBlocks];
    const std::size_t count = pending_.size();
    for (std::size_t i = 0; i < count; ++i) {
        Block& k = *pending_[i];
        const std::uint32_t half = k.n / 2;
        walks[2 * i] = {k.tt.get(), k.bytes.get(), 1, k.origin, half};
        walks[2 * i + 1] = {k.back.get(), k.bytes.get() + k.n - 1, -1, k.origin, k.n - half};
    }
    for (;;) {
        Walk* live[2 * kMostBlocks];
        std::size_t lanes = 0;
        std::uint32_t steps = 0;
        for (std::size_t i = 0; i < 2 * count; ++i)
            if (walks[i].left > 0) {
                steps = lanes == 0 ? walks[i].left : std::min(steps, walks[i].left);
                live[lanes++] = &walks[i];
            }
        if (lanes == 0)
            break;
        switch (lanes) {
        case 1: WalkTogether<1>(live, steps); break;
        case 2: WalkTogether<2>(live, steps); break;
        case 3: WalkTogether<3>(live, steps); break;
        case 4: WalkTogether<4>(live, steps); break;
        case 5: WalkTogether<5>(live, steps); break;
        case 6: WalkTogether<6>(live, steps); break;
        case 7: WalkTogether<7>(live, steps); break;
        case 8: WalkTogether<8>(live, steps); break;
        case 9: WalkTogether<9>(live, steps); break;
        default: WalkTogether<10>(live, steps); break;
        }
    }
    // Both halves must meet: a damaged block's order can fall into several
    // cycles, which no block sort makes.
    for (std::size_t i = 0; i < count; ++i)
        if (walks[2 * i].pos != walks[2 * i + 1].pos)
            return "the bzip2 data is damaged (a block whose order does not close)";

    // Undo the first run-length step (four equal bytes, then how many more)
    // and pass the bytes on a chunk at a time.
    chunk_.resize(kOutChunk);
    unsigned char* o = chunk_.data();
    for (std::size_t i = 0; i < count; ++i) {
        Block& k = *pending_[i];
        const unsigned char* s = k.bytes.get();
        const std::uint32_t n = k.n;
        std::uint32_t crc = 0xffffffffu;
        std::size_t used = 0;
        std::uint32_t j = 0;
        while (j < n) {
            if (used + 4 + 255 + 8 > kOutChunk) {
                crc = Bzip2Crc(crc, o, used);
                if (!out(o, used))
                    return "stopped";
                used = 0;
            }
            // Eight bytes none of which equals the next start no run: they
            // go as they are.
            if (j + 9 <= n) {
                std::uint64_t here, next;
                std::memcpy(&here, s + j, 8);
                std::memcpy(&next, s + j + 1, 8);
                const std::uint64_t x = here ^ next;
                if (((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) == 0) {
                    std::memcpy(o + used, &here, 8);
                    used += 8;
                    j += 8;
                    continue;
                }
            }
            const unsigned char c = s[j];
            if (j + 3 < n && s[j + 1] == c && s[j + 2] == c && s[j + 3] == c) {
                const unsigned more = j + 4 < n ? s[j + 4] : 0;
                std::memset(o + used, c, 4 + more);
                used += 4 + more;
                j += j + 4 < n ? 5 : 4;
            } else {
                o[used++] = c;
                ++j;
            }
        }
        crc = Bzip2Crc(crc, o, used);
        if (used > 0 && !out(o, used))
            return "stopped";
        crc = ~crc;
        if (crc != k.crc)
            return "the bzip2 data is damaged (a block's CRC does not match)";
        combined_ = (combined_ << 1 | combined_ >> 31) ^ crc;
    }
    for (auto& k : pending_)
        spare_.push_back(std::move(k));
    pending_.clear();
    return {};
}

} // namespace linkhub::fleet
