#include "fleet/ArchiveVerify.hpp"
#include "fleet/Bzip2Decode.hpp"

#include "store/PacketScan.hpp"
#include "store/Packet.hpp"
#include "transfer/ZipCrypto.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <openssl/evp.h>

namespace linkhub::fleet {

namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kDescriptorSig = 0x08074b50;
constexpr std::uint16_t kAesMethod = 99;
constexpr std::uint16_t kAesExtra = 0x9901;
constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDescriptor = 0x0008;
constexpr std::size_t kMacBytes = 10;
constexpr std::size_t kVerifierBytes = 2;
// A backup set's directory takes a few kilobytes; this one bounds memory.
constexpr std::uint64_t kMaxDirectory = 8u << 20;
// Below this, output is never a bomb whatever the ratio: a small file of
// zeros compresses far beyond any sensible ratio and costs nothing.
constexpr std::uint64_t kRatioFloor = 1u << 20;
constexpr std::size_t kChunk = 256 * 1024;

std::uint16_t Le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t Le64(const unsigned char* p) { return Le32(p) | static_cast<std::uint64_t>(Le32(p + 4)) << 32; }

std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Shown in reasons: control characters as \xNN, so a reason stays one line.
std::string Printable(const std::string& s)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A name that is a plain relative path: components of ordinary characters
// separated by '/', none empty, "." or ".."; no drive, no backslash. A
// trailing '/' marks a directory.
bool PlainRelativeName(const std::string& name)
{
    if (name.empty() || name.front() == '/')
        return false;
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        const std::string_view part(name.data() + start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        for (unsigned char c : part)
            if (c < 0x20 || c == 0x7f || c == '\\' || c == ':')
                return false;
        start = end + 1;
    }
    return true;
}

// "items.cds does not parse: truncated ... at offset 123" (the packet's
// errors start with its name, said once here).
std::string DoesNotParse(const std::string& name, const store::PacketError& err)
{
    std::string what = err.what();
    if (what.rfind(name + ": ", 0) == 0)
        what.erase(0, name.size() + 2);
    return Printable(name) + " does not parse: " + what;
}

// A table's packet as its entry gives it, piece by piece. The binary form,
// the agent's, is scanned as it passes, in a few kilobytes whatever its size.
// The XML form, which other programs write and the restore reads as well, is
// read only whole: it is gathered, up to the limit on its size, and read by
// the store's XML reader at its end, so that the check passes exactly what a
// restore can load.
class TablePacket {
public:
    // `declared`: the entry's size, which the output never passes.
    TablePacket(std::string name, std::uint64_t declared, std::uint64_t maxXml)
        : name_(std::move(name)), declared_(declared), maxXml_(maxXml), scan_(name_)
    {
    }
    // The next bytes: PacketError when they cannot be a sound packet; else
    // empty, or why the packet is refused all the same.
    std::string Feed(const char* p, std::size_t n)
    {
        if (form_ == Form::Binary) {
            scan_.Feed(p, n);
            return {};
        }
        held_.append(p, n);
        if (form_ == Form::Unknown) {
            const std::optional<bool> xml = store::IsXmlPacket(held_);
            if (!xml && held_.size() <= maxXml_)
                return {};
            // Blanks past the bound are no packet of either form: the scan says what they are.
            if (!xml || !*xml) {
                form_ = Form::Binary;
                std::string head;
                head.swap(held_);
                scan_.Feed(head.data(), head.size());
                return {};
            }
            form_ = Form::Xml;
            if (declared_ > maxXml_)
                return TooLarge();
            held_.reserve(static_cast<std::size_t>(declared_));
        }
        return {};
    }
    // The packet's rows; PacketError when it does not parse.
    std::uint64_t Finish()
    {
        if (form_ != Form::Xml) {
            if (!held_.empty())
                scan_.Feed(held_.data(), held_.size());
            return scan_.Finish();
        }
        const store::Packet packet = store::ParseXmlPacket(held_, name_, store::Codepage::Cp1256);
        return packet.records.size();
    }

private:
    std::string TooLarge() const
    {
        return Printable(name_) + " is a packet in XML form of " + std::to_string(declared_) +
               " bytes, more than the " + std::to_string(maxXml_) + " bytes that form may take (it is read whole)";
    }

    enum class Form { Unknown, Binary, Xml };
    std::string name_;
    std::uint64_t declared_, maxXml_;
    Form form_ = Form::Unknown;
    std::string held_; // the first bytes while the form is unknown; the XML form whole
    store::PacketScan scan_;
};

struct Entry {
    std::string name;
    std::size_t number = 0; // 1-based, in archive order
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t packed = 0;
    std::uint64_t unpacked = 0;
    std::uint64_t header = 0;
    bool zip64 = false;
    // From the AES extra field.
    bool aes = false;
    unsigned aesVersion = 0; // 1 or 2
    std::size_t keyBytes = 0;
    std::uint16_t realMethod = 0;

    bool directory() const { return !name.empty() && name.back() == '/'; }
    std::string Which() const { return "entry " + std::to_string(number) + " (" + Printable(name) + ")"; }
};

// Reads the AES and ZIP64 fields of an extra block; `sizes` tells which of
// the 32-bit fields were full (the ZIP64 field holds only those, in order).
bool ReadExtra(const unsigned char* x, std::size_t len, Entry& e, std::uint64_t* fields[3], bool& aesSeen,
               std::uint16_t& aesMethod, unsigned& aesVersion, std::size_t& keyBytes)
{
    const unsigned char* end = x + len;
    while (x < end) {
        if (end - x < 4)
            return false;
        const std::uint16_t id = Le16(x);
        const std::size_t n = Le16(x + 2);
        const unsigned char* d = x + 4;
        if (static_cast<std::size_t>(end - d) < n)
            return false;
        if (id == kZip64Extra) {
            const unsigned char* f = d;
            for (int i = 0; i < 3; ++i) {
                if (fields[i] == nullptr || *fields[i] != 0xffffffff)
                    continue;
                if (f + 8 > d + n)
                    return false;
                *fields[i] = Le64(f);
                f += 8;
                e.zip64 = true;
            }
        } else if (id == kAesExtra) {
            if (n != 7 || d[2] != 'A' || d[3] != 'E' || d[4] < 1 || d[4] > 3)
                return false;
            aesSeen = true;
            aesVersion = Le16(d);
            keyBytes = 8 + 8 * static_cast<std::size_t>(d[4]);
            aesMethod = Le16(d + 5);
        }
        x = d + n;
    }
    return true;
}

// WinZip's AES counter mode: the counter is a little-endian number from 1.
class AesCtr {
public:
    AesCtr(const unsigned char* key, std::size_t keyBytes)
    {
        const EVP_CIPHER* cipher = keyBytes == 16   ? EVP_aes_128_ecb()
                                   : keyBytes == 24 ? EVP_aes_192_ecb()
                                                    : EVP_aes_256_ecb();
        ctx_ = EVP_CIPHER_CTX_new();
        if (ctx_ == nullptr || EVP_EncryptInit_ex(ctx_, cipher, nullptr, key, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1)
            throw std::runtime_error("cannot start AES");
    }
    ~AesCtr() { EVP_CIPHER_CTX_free(ctx_); }
    AesCtr(const AesCtr&) = delete;
    AesCtr& operator=(const AesCtr&) = delete;

    // `out` gets the n bytes of `in` deciphered; the two may be the same.
    void Apply(const unsigned char* in, unsigned char* out, std::size_t n)
    {
        while (n > 0 && used_ < 16) {
            *out++ = *in++ ^ stream_[used_++];
            --n;
        }
        // Whole blocks a word at a time through local pointers, a few
        // kilobytes of key stream at a time so that it stays in the cache:
        // byte by byte through the members this took a quarter of a
        // collection's CPU.
        constexpr std::size_t kStreamBlocks = 256;
        scratch_.resize(kStreamBlocks * 16);
        unsigned char* keystream = scratch_.data();
        while (n >= 16) {
            const std::size_t blocks = std::min(n / 16, kStreamBlocks);
            std::uint64_t counter = counter_;
            for (std::size_t b = 0; b < blocks; ++b)
                PutCounter(keystream + b * 16, ++counter);
            counter_ = counter;
            Encrypt(keystream, blocks * 16);
            // A block at a time through local copies: the compiler makes each one vector operation.
            for (std::size_t b = 0; b < blocks; ++b) {
                unsigned char data[16], key[16];
                std::memcpy(data, in + b * 16, 16);
                std::memcpy(key, keystream + b * 16, 16);
                for (std::size_t i = 0; i < 16; ++i)
                    data[i] ^= key[i];
                std::memcpy(out + b * 16, data, 16);
            }
            in += blocks * 16;
            out += blocks * 16;
            n -= blocks * 16;
        }
        if (n > 0) {
            Counter(stream_.data());
            Encrypt(stream_.data(), 16);
            used_ = 0;
            while (n > 0) {
                *out++ = *in++ ^ stream_[used_++];
                --n;
            }
        }
    }

private:
    void Counter(unsigned char* block) { PutCounter(block, ++counter_); }
    static void PutCounter(unsigned char* block, std::uint64_t counter)
    {
        if constexpr (std::endian::native == std::endian::big)
            counter = __builtin_bswap64(counter);
        std::memcpy(block, &counter, 8);
        std::memset(block + 8, 0, 8);
    }
    void Encrypt(unsigned char* p, std::size_t n)
    {
        int out = 0;
        if (EVP_EncryptUpdate(ctx_, p, &out, p, static_cast<int>(n)) != 1 || static_cast<std::size_t>(out) != n)
            throw std::runtime_error("AES failed");
    }

    EVP_CIPHER_CTX* ctx_ = nullptr;
    std::uint64_t counter_ = 0;
    std::array<unsigned char, 16> stream_{};
    std::size_t used_ = 16;
    std::vector<unsigned char> scratch_;
};

// One entry's decompressor: stored, deflate (ISA-L) or bzip2 (our own).
class Decoder {
public:
    explicit Decoder(std::uint16_t method) : method_(method)
    {
        if (method_ == 8) {
            inflate_ = std::make_unique<inflate_state>();
            isal_inflate_init(inflate_.get());
            inflate_->crc_flag = ISAL_DEFLATE; // raw deflate, no wrapper
        } else if (method_ == 12) {
            bzip2_ = std::make_unique<Bzip2Decoder>();
        }
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Decompresses `n` bytes; `out(p, n)` gets the output and returns false
    // to stop. Returns a problem, or "" when all is well so far.
    template <class Out>
    std::string Feed(const unsigned char* p, std::size_t n, Out&& out)
    {
        if (method_ == 0) {
            if (n > 0 && !out(p, n))
                return "stopped";
            return {};
        }
        if (method_ == 12) {
            // The decoder holds output back until a batch of blocks is in;
            // the sink stays for End() to take the rest.
            if (!bzipSink_)
                bzipSink_ = out;
            return bzip2_->Feed(p, n, bzipSink_);
        }
        if (ended_) {
            if (n > 0)
                return "data after the end of its compressed stream";
            return {};
        }
        buffer_.resize(kChunk);
        if (method_ == 8) {
            inflate_state& st = *inflate_;
            st.next_in = const_cast<std::uint8_t*>(p);
            st.avail_in = static_cast<std::uint32_t>(n);
            for (;;) {
                const std::uint32_t inBefore = st.avail_in;
                st.next_out = buffer_.data();
                st.avail_out = static_cast<std::uint32_t>(buffer_.size());
                const int rc = isal_inflate(&st);
                const std::size_t got = buffer_.size() - st.avail_out;
                if (got > 0 && !out(buffer_.data(), got))
                    return "stopped";
                if (rc < 0)
                    return "the deflate data is damaged (error " + std::to_string(rc) + ")";
                if (st.block_state == ISAL_BLOCK_FINISH) {
                    ended_ = true;
                    // The decoder may have read bytes past the end into its
                    // bit buffer: whole bytes there are more than padding.
                    if (st.avail_in > 0 || st.read_in_length >= 8 || st.tmp_in_size > 0)
                        return "data after the end of its compressed stream";
                    return {};
                }
                if (got < buffer_.size()) {
                    if (st.avail_in == 0)
                        break; // all taken in; the rest of the stream comes in the next piece
                    if (st.avail_in == inBefore)
                        return "the deflate data is damaged (the decoder stopped)";
                }
            }
            return {};
        }
        return {};
    }
    // After the last input: whether the stream came to its end.
    std::string End()
    {
        if (method_ == 12)
            return bzip2_->Finish(bzipSink_);
        if (method_ != 0 && !ended_)
            return "its compressed data ends before the end of the stream";
        return {};
    }

private:
    std::uint16_t method_;
    bool ended_ = false;
    std::unique_ptr<inflate_state> inflate_; // ISA-L's: about twice zlib's speed
    std::unique_ptr<Bzip2Decoder> bzip2_;    // about 1.7x libbz2's speed
    Bzip2Decoder::Sink bzipSink_;
    std::vector<unsigned char> buffer_;
};

// Where the verifier's bytes come from: a file, or a download as it arrives.
class Source {
public:
    virtual ~Source() = default;
    // Exactly n bytes at `at`, or false.
    virtual bool ReadAt(std::uint64_t at, unsigned char* p, std::size_t n) = 0;
    virtual bool Seek(std::uint64_t at) = 0;
    virtual bool Read(unsigned char* p, std::size_t n) = 0;
    // Up to n bytes from the position on, where the source holds them: `p`
    // points at them until the source is next used. 0 past the end.
    virtual std::size_t Borrow(const unsigned char*& p, std::size_t n) = 0;
    std::uint64_t pos() const { return pos_; }

protected:
    std::uint64_t pos_ = 0;
};

class File : public Source {
public:
    explicit File(const std::filesystem::path& path) : f_(std::fopen(path.c_str(), "rb")) {}
    ~File() override
    {
        if (f_)
            std::fclose(f_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    bool open() const { return f_ != nullptr; }
    bool ReadAt(std::uint64_t at, unsigned char* p, std::size_t n) override
    {
        if (at != pos_ && fseeko(f_, static_cast<off_t>(at), SEEK_SET) != 0)
            return false;
        pos_ = at;
        return Read(p, n);
    }
    bool Seek(std::uint64_t at) override
    {
        if (fseeko(f_, static_cast<off_t>(at), SEEK_SET) != 0)
            return false;
        pos_ = at;
        return true;
    }
    bool Read(unsigned char* p, std::size_t n) override
    {
        const std::size_t got = std::fread(p, 1, n, f_);
        pos_ += got;
        return got == n;
    }
    std::size_t Borrow(const unsigned char*& p, std::size_t n) override
    {
        held_.resize(std::min(n, kChunk));
        const std::size_t got = std::fread(held_.data(), 1, held_.size(), f_);
        pos_ += got;
        p = held_.data();
        return got;
    }

private:
    std::FILE* f_;
    std::vector<unsigned char> held_;
};

struct Failure {
    std::string reason;
};

class Verifier {
public:
    Verifier(Source& source, std::uint64_t size, const std::string& password, const VerifyLimits& limits,
             VerifyOutcome& out)
        : password_(password), limits_(limits), out_(out), file_(source), size_(size)
    {
    }
    void Run();

private:
    [[noreturn]] void Fail(std::string reason) { throw Failure{std::move(reason)}; }
    void ReadDirectory();
    void CheckNames();
    void CheckEntry(Entry& e, bool firstEncrypted);
    void ReadLocalHeader(const Entry& e);

    const std::string& password_;
    const VerifyLimits& limits_;
    VerifyOutcome& out_;
    Source& file_;
    std::uint64_t size_ = 0;
    std::uint64_t directory_ = 0; // where the central directory starts
    std::vector<Entry> entries_;  // in archive order
    std::vector<unsigned char> in_;
};

void Verifier::ReadDirectory()
{
    const std::size_t tailLen = static_cast<std::size_t>(std::min<std::uint64_t>(size_, 22 + 65535));
    std::vector<unsigned char> tail(tailLen);
    if (!file_.ReadAt(size_ - tailLen, tail.data(), tailLen))
        Fail("cannot read the archive: " + std::string(std::strerror(errno)));
    std::size_t e = std::string::npos;
    if (tail.size() >= 22)
        for (std::size_t i = tail.size() - 21; i-- > 0;)
            if (Le32(&tail[i]) == kEndSig && i + 22 + Le16(&tail[i + 20]) == tail.size()) {
                e = i;
                break;
            }
    if (e == std::string::npos) {
        unsigned char head[4] = {};
        if (size_ >= 4 && file_.ReadAt(0, head, 4) && Le32(head) == kLocalSig)
            Fail("not a complete ZIP archive: it has no end of central directory (cut short?)");
        Fail("not a ZIP archive");
    }
    const std::uint64_t endAt = size_ - tailLen + e;
    const unsigned char* r = &tail[e];
    if (Le16(r + 4) != 0 || Le16(r + 6) != 0 || Le16(r + 8) != Le16(r + 10))
        Fail("a ZIP archive split over several disks");
    std::uint64_t count = Le16(r + 10);
    std::uint64_t dirSize = Le32(r + 12);
    directory_ = Le32(r + 16);
    std::uint64_t dirEnd = endAt;
    if (count == 0xffff || dirSize == 0xffffffff || directory_ == 0xffffffff) {
        unsigned char loc[20];
        if (endAt < 20 || !file_.ReadAt(endAt - 20, loc, 20) || Le32(loc) != kZip64LocatorSig)
            Fail("the archive's ZIP64 end of central directory locator is missing");
        const std::uint64_t at = Le64(loc + 8);
        unsigned char z[56];
        if (Le32(loc + 4) != 0 || Le32(loc + 16) != 1 || at > endAt - 20 || endAt - 20 - at < 56 ||
            !file_.ReadAt(at, z, 56) || Le32(z) != kZip64EndSig)
            Fail("the archive's ZIP64 end of central directory is missing");
        if (at + 12 + Le64(z + 4) != endAt - 20)
            Fail("junk after the ZIP64 end of central directory");
        if (Le32(z + 16) != 0 || Le32(z + 20) != 0 || Le64(z + 24) != Le64(z + 32))
            Fail("a ZIP archive split over several disks");
        count = Le64(z + 32);
        dirSize = Le64(z + 40);
        directory_ = Le64(z + 48);
        dirEnd = at;
    }
    if (directory_ > dirEnd || dirEnd - directory_ != dirSize)
        Fail("the central directory is not where its end record says (junk or a cut in the archive)");
    if (dirSize > kMaxDirectory)
        Fail("the central directory is " + std::to_string(dirSize) + " bytes, far more than a backup's");
    if (count > dirSize / 46)
        Fail("the central directory is damaged: " + std::to_string(count) + " entries cannot fit in it");
    std::vector<unsigned char> dir(static_cast<std::size_t>(dirSize));
    if (!file_.ReadAt(directory_, dir.data(), dir.size()))
        Fail("cannot read the central directory");
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::string which = "central directory entry " + std::to_string(i + 1);
        if (at + 46 > dir.size() || Le32(&dir[at]) != kCentralSig)
            Fail("the central directory is damaged at " + which);
        const unsigned char* c = &dir[at];
        const std::size_t nameLen = Le16(c + 28);
        const std::size_t extraLen = Le16(c + 30);
        const std::size_t commentLen = Le16(c + 32);
        if (at + 46 + nameLen + extraLen + commentLen > dir.size())
            Fail("the central directory is damaged at " + which);
        Entry en;
        en.name.assign(reinterpret_cast<const char*>(c + 46), nameLen);
        en.flags = Le16(c + 8);
        en.method = Le16(c + 10);
        en.crc = Le32(c + 16);
        en.packed = Le32(c + 20);
        en.unpacked = Le32(c + 24);
        en.header = Le32(c + 42);
        const std::uint32_t disk = Le16(c + 34);
        std::uint64_t* fields[3] = {&en.unpacked, &en.packed, &en.header};
        bool aes = false;
        if (!ReadExtra(c + 46 + nameLen, extraLen, en, fields, aes, en.realMethod, en.aesVersion, en.keyBytes))
            Fail("the central directory is damaged: the extra fields of " + which + " (" + Printable(en.name) +
                 ") do not add up");
        en.aes = aes;
        if (disk != 0)
            Fail("a ZIP archive split over several disks");
        entries_.push_back(std::move(en));
        at += 46 + nameLen + extraLen + commentLen;
    }
    if (at != dir.size())
        Fail("the central directory holds more than its " + std::to_string(count) + " entries");
    if (entries_.empty())
        Fail("the archive holds no file");
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.header < b.header; });
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        entries_[i].number = i + 1;
        out_.entries.push_back(entries_[i].name);
        if (entries_[i].header >= directory_)
            Fail(entries_[i].Which() + " lies past the end of the archive's entries");
    }
}

void Verifier::CheckNames()
{
    std::vector<std::string> lowered;
    for (const Entry& e : entries_) {
        if (!PlainRelativeName(e.name))
            Fail("entry name '" + Printable(e.name) + "' is not a plain relative path");
        lowered.push_back(Lower(e.name));
    }
    std::sort(lowered.begin(), lowered.end());
    const auto twice = std::adjacent_find(lowered.begin(), lowered.end());
    if (twice != lowered.end())
        Fail("two entries are named '" + Printable(*twice) + "'");
    for (const Entry& e : entries_) {
        if (e.directory()) {
            if (e.packed != 0 || e.unpacked != 0)
                Fail(e.Which() + " is a directory with data");
            continue;
        }
        if (e.method != kAesMethod || !e.aes || (e.flags & kFlagEncrypted) == 0)
            Fail(e.Which() + " is not encrypted with AES");
        if (e.aesVersion != 1 && e.aesVersion != 2)
            Fail(e.Which() + ": unknown AES version " + std::to_string(e.aesVersion));
        if (e.realMethod != 0 && e.realMethod != 8 && e.realMethod != 12)
            Fail(e.Which() + " is compressed with method " + std::to_string(e.realMethod) +
                 ", not stored, deflate or bzip2");
        if (e.packed < e.keyBytes / 2 + kVerifierBytes + kMacBytes)
            Fail(e.Which() + " is too short for its salt and authentication code");
    }
}

void Verifier::ReadLocalHeader(const Entry& e)
{
    if (file_.pos() < e.header)
        Fail(std::to_string(e.header - file_.pos()) + " bytes of junk before " + e.Which());
    if (file_.pos() > e.header)
        Fail(e.Which() + " overlaps the entry before it");
    unsigned char h[30];
    if (!file_.Read(h, 30))
        Fail(e.Which() + " runs past the end of the archive");
    if (Le32(h) != kLocalSig)
        Fail(e.Which() + ": there is no local header where the central directory puts it");
    const std::size_t nameLen = Le16(h + 26);
    const std::size_t extraLen = Le16(h + 28);
    std::vector<unsigned char> rest(nameLen + extraLen);
    if (!file_.Read(rest.data(), rest.size()))
        Fail(e.Which() + " runs past the end of the archive");
    Entry local;
    local.flags = Le16(h + 6);
    local.method = Le16(h + 8);
    local.crc = Le32(h + 14);
    local.packed = Le32(h + 18);
    local.unpacked = Le32(h + 22);
    std::uint64_t* fields[3] = {&local.unpacked, &local.packed, nullptr};
    bool aes = false;
    const bool extraOk = ReadExtra(rest.data() + nameLen, extraLen, local, fields, aes, local.realMethod,
                                   local.aesVersion, local.keyBytes);
    const std::string name(reinterpret_cast<const char*>(rest.data()), nameLen);
    bool same = extraOk && name == e.name && local.method == e.method &&
                (local.flags & (kFlagEncrypted | kFlagDescriptor)) == (e.flags & (kFlagEncrypted | kFlagDescriptor)) &&
                aes == e.aes && local.realMethod == e.realMethod && local.keyBytes == e.keyBytes &&
                local.aesVersion == e.aesVersion;
    if (same && (e.flags & kFlagDescriptor) == 0)
        same = local.crc == e.crc && local.packed == e.packed && local.unpacked == e.unpacked;
    if (!same)
        Fail(e.Which() + ": its local header does not match the central directory");
    const std::uint64_t end = e.header + 30 + rest.size() + e.packed;
    const std::uint64_t limit = e.number < entries_.size() ? entries_[e.number].header : directory_;
    if (end > limit)
        Fail(e.Which() + " overlaps " +
             (e.number < entries_.size() ? entries_[e.number].Which() : std::string("the central directory")));
}

void Verifier::CheckEntry(Entry& e, bool firstEncrypted)
{
    ReadLocalHeader(e);
    if (e.directory())
        return;
    const std::size_t saltBytes = e.keyBytes / 2;
    unsigned char salt[16 + kVerifierBytes];
    if (!file_.Read(salt, saltBytes + kVerifierBytes))
        Fail(e.Which() + " runs past the end of the archive");
    const std::vector<unsigned char> keys = transfer::Pbkdf2Sha1(password_, salt, saltBytes, 2 * e.keyBytes + 2);
    if (std::memcmp(&keys[2 * e.keyBytes], salt + saltBytes, kVerifierBytes) != 0)
        Fail(firstEncrypted
                 ? std::string("wrong password")
                 : e.Which() + ": the password verifier does not match (a password other than the other entries')");
    transfer::HmacSha1 mac(&keys[e.keyBytes], e.keyBytes);
    AesCtr aes(keys.data(), e.keyBytes);

    const std::uint64_t compressed = e.packed - saltBytes - kVerifierBytes - kMacBytes;
    const std::string lowered = Lower(e.name);
    std::unique_ptr<TablePacket> table;
    if (lowered == "gnledger.cds" || lowered == "items.cds")
        table = std::make_unique<TablePacket>(e.name, e.unpacked, limits_.maxXmlBytes);

    // The first problem with the data; the rest of the entry is still read for
    // its authentication code, which decides between damage and a bad archive.
    std::string problem;
    const std::uint64_t ratioLimit =
        std::max<std::uint64_t>(kRatioFloor, compressed > UINT64_MAX / std::max<std::uint64_t>(limits_.maxRatio, 1)
                                                 ? UINT64_MAX
                                                 : compressed * limits_.maxRatio);
    const std::string bomb = "decompression bomb: " + Printable(e.name) + " expands past " +
                             std::to_string(limits_.maxRatio) + "\xC3\x97 its compressed size";
    if (e.unpacked > limits_.maxEntryBytes)
        problem = e.Which() + " declares " + std::to_string(e.unpacked) + " bytes, more than the limit of " +
                  std::to_string(limits_.maxEntryBytes);
    else if (e.unpacked > ratioLimit)
        problem = bomb;
    std::uint64_t produced = 0;
    std::uint32_t crc = 0;
    const bool checkCrc = e.aesVersion == 1;
    // The declared size bounds the output, and the limits bound the declared
    // size: an entry that lies about its size stops at the size it declares.
    auto sink = [&](const unsigned char* p, std::size_t n) -> bool {
        produced += n;
        if (produced > e.unpacked) {
            problem = e.Which() + " expands past its declared " + std::to_string(e.unpacked) + " bytes";
            return false;
        }
        // ISA-L's CRC (carry-less multiplication): zlib's table-driven one
        // ran at 1.5 GB/s here, slower than the SHA-256 of the download.
        if (checkCrc)
            crc = crc32_gzip_refl(crc, p, n);
        if (table) {
            try {
                problem = table->Feed(reinterpret_cast<const char*>(p), n);
                if (!problem.empty())
                    return false;
            } catch (const store::PacketError& err) {
                problem = DoesNotParse(e.name, err);
                return false;
            }
        }
        return true;
    };
    Decoder decoder(e.realMethod);
    std::uint64_t left = compressed;
    in_.resize(kChunk);
    while (left > 0) {
        // Read where the source holds them (a download's ring: no copy), deciphered into the decoder's input.
        const unsigned char* cipher = nullptr;
        const std::size_t n = file_.Borrow(cipher, static_cast<std::size_t>(std::min<std::uint64_t>(left, in_.size())));
        if (n == 0)
            Fail(e.Which() + " runs past the end of the archive");
        left -= n;
        mac.Update(cipher, n);
        if (!problem.empty())
            continue;
        aes.Apply(cipher, in_.data(), n);
        std::string why = decoder.Feed(in_.data(), n, sink);
        if (!why.empty() && problem.empty())
            problem = e.Which() + ": " + why;
    }
    unsigned char code[kMacBytes];
    if (!file_.Read(code, kMacBytes))
        Fail(e.Which() + " runs past the end of the archive");
    const auto expected = mac.Final();
    if (std::memcmp(expected.data(), code, kMacBytes) != 0)
        Fail(e.Which() + ": authentication code does not match");
    if (problem.empty())
        if (std::string why = decoder.End(); !why.empty())
            problem = e.Which() + ": " + why;
    if (problem.empty() && produced != e.unpacked)
        problem = e.Which() + " gives " + std::to_string(produced) + " bytes, not its declared " +
                  std::to_string(e.unpacked);
    if (problem.empty() && checkCrc && crc != e.crc)
        problem = e.Which() + ": CRC-32 does not match";
    if (problem.empty() && table) {
        try {
            const std::uint64_t rows = table->Finish();
            (lowered == "gnledger.cds" ? out_.gnledgerRows : out_.itemsRows) = static_cast<std::int64_t>(rows);
        } catch (const store::PacketError& err) {
            problem = DoesNotParse(e.name, err);
        }
    }
    if (!problem.empty())
        Fail(problem);
    out_.uncompressedBytes += produced;

    if (e.flags & kFlagDescriptor) {
        unsigned char d[24];
        if (!file_.Read(d, 4))
            Fail(e.Which() + " runs past the end of the archive");
        std::size_t at = Le32(d) == kDescriptorSig ? 4 : 0;
        const std::size_t need = at + (e.zip64 ? 20 : 12);
        if (!file_.Read(d + 4, need - 4))
            Fail(e.Which() + " runs past the end of the archive");
        const std::uint64_t packed = e.zip64 ? Le64(d + at + 4) : Le32(d + at + 4);
        const std::uint64_t unpacked = e.zip64 ? Le64(d + at + 12) : Le32(d + at + 8);
        if (Le32(d + at) != e.crc || packed != e.packed || unpacked != e.unpacked)
            Fail(e.Which() + ": its data descriptor does not match the central directory");
    }
}

void Verifier::Run()
{
    if (size_ == 0)
        Fail("empty file");
    ReadDirectory();
    CheckNames();
    if (!file_.Seek(0))
        Fail("cannot read the archive");
    bool first = true;
    for (Entry& e : entries_) {
        CheckEntry(e, first && !e.directory());
        if (!e.directory())
            first = false;
    }
    if (file_.pos() != directory_)
        Fail(std::to_string(directory_ - file_.pos()) +
             " bytes of junk between the last entry and the central directory");
    if (!out_.gnledgerRows && !out_.itemsRows)
        Fail("the archive holds neither gnledger.cds nor items.cds");
}

// What is known of the archive before the check: its size, its last bytes.
// The stream's bytes that fall in the tail are compared with it as they pass,
// so the check stands only for the bytes that arrived.
struct NotStreamable {};

// A download's bytes between the thread that receives them and the check's:
// a ring of a few megabytes, one writer, one reader.
class Ring {
public:
    explicit Ring(std::size_t capacity) : buf_(capacity) {}
    void Put(const char* data, std::size_t n)
    {
        while (n > 0) {
            std::unique_lock lock(m_);
            space_.wait(lock, [&] { return written_ - read_ < buf_.size() || gone_; });
            if (gone_)
                return;
            const std::size_t at = static_cast<std::size_t>(written_ % buf_.size());
            const std::size_t k = std::min(
                {n, buf_.size() - static_cast<std::size_t>(written_ - read_), buf_.size() - at});
            lock.unlock();
            std::memcpy(buf_.data() + at, data, k);
            lock.lock();
            written_ += k;
            data += k;
            n -= k;
            data_.notify_one();
        }
    }
    // Up to n bytes, waiting for them; 0 once the writer has closed and all is read.
    std::size_t Get(unsigned char* p, std::size_t n)
    {
        std::unique_lock lock(m_);
        data_.wait(lock, [&] { return written_ > read_ || closed_; });
        if (written_ == read_)
            return 0;
        const std::size_t at = static_cast<std::size_t>(read_ % buf_.size());
        const std::size_t k = std::min({n, static_cast<std::size_t>(written_ - read_), buf_.size() - at});
        lock.unlock();
        std::memcpy(p, buf_.data() + at, k);
        lock.lock();
        read_ += k;
        space_.notify_one();
        return k;
    }
    // Up to n bytes in place, waiting for them; 0 once the writer has closed
    // and all is read. They stay until Consume.
    std::size_t Peek(const unsigned char*& p, std::size_t n)
    {
        std::unique_lock lock(m_);
        data_.wait(lock, [&] { return written_ > read_ || closed_; });
        const std::size_t at = static_cast<std::size_t>(read_ % buf_.size());
        p = reinterpret_cast<const unsigned char*>(buf_.data()) + at;
        return std::min({n, static_cast<std::size_t>(written_ - read_), buf_.size() - at});
    }
    void Consume(std::size_t n)
    {
        std::lock_guard lock(m_);
        read_ += n;
        space_.notify_one();
    }
    void Close()
    {
        std::lock_guard lock(m_);
        closed_ = true;
        data_.notify_one();
    }
    // The reader stops: whatever is put from now on is dropped.
    void Leave()
    {
        std::lock_guard lock(m_);
        gone_ = true;
        space_.notify_one();
    }
    std::uint64_t Written()
    {
        std::lock_guard lock(m_);
        return written_;
    }

private:
    std::vector<char> buf_;
    std::mutex m_;
    std::condition_variable space_, data_;
    std::uint64_t written_ = 0, read_ = 0;
    bool closed_ = false, gone_ = false;
};

// The verifier's reads served from the tail when they fall in it, else from
// the stream, which only moves forward: a read behind it cannot be served,
// and the file is checked instead.
class StreamSource : public Source {
public:
    StreamSource(Ring& ring, std::uint64_t size, const std::string& tail)
        : ring_(ring), size_(size), tail_(tail), tailStart_(size - tail.size())
    {
    }
    bool ReadAt(std::uint64_t at, unsigned char* p, std::size_t n) override
    {
        Return();
        if (at > size_ || n > size_ - at)
            return false;
        if (at >= tailStart_) {
            std::memcpy(p, tail_.data() + (at - tailStart_), n);
        } else {
            if (at < streamed_)
                throw NotStreamable{};
            Skip(at - streamed_);
            Take(p, n);
        }
        pos_ = at + n;
        return true;
    }
    bool Seek(std::uint64_t at) override
    {
        pos_ = at;
        return true;
    }
    bool Read(unsigned char* p, std::size_t n) override { return ReadAt(pos_, p, n); }
    std::size_t Borrow(const unsigned char*& p, std::size_t n) override
    {
        Return();
        if (pos_ >= size_)
            return 0;
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - pos_));
        if (pos_ >= tailStart_) {
            p = reinterpret_cast<const unsigned char*>(tail_.data()) + (pos_ - tailStart_);
            pos_ += n;
            return n;
        }
        if (pos_ < streamed_)
            throw NotStreamable{};
        Skip(pos_ - streamed_);
        // Up to the tail: from there the stream's bytes are compared with it as they are drained.
        const std::size_t got = ring_.Peek(p, static_cast<std::size_t>(std::min<std::uint64_t>(n, tailStart_ - pos_)));
        if (got == 0)
            throw NotStreamable{}; // the download ended short
        borrowed_ = got;
        streamed_ += got;
        pos_ += got;
        return got;
    }
    // The rest of the stream, compared with the tail where they overlap.
    void Drain()
    {
        Return();
        Skip(size_ - streamed_);
    }
    bool Whole() const { return streamed_ == size_ && !differs_; }
    std::uint64_t Size() const { return size_; }

private:
    // The bytes lent last, given back to the ring.
    void Return()
    {
        if (borrowed_ > 0)
            ring_.Consume(borrowed_);
        borrowed_ = 0;
    }
    void Skip(std::uint64_t n)
    {
        while (n > 0) {
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof skip_));
            Take(skip_, k);
            n -= k;
        }
    }
    void Take(unsigned char* p, std::size_t n)
    {
        while (n > 0) {
            const std::size_t got = ring_.Get(p, n);
            if (got == 0)
                throw NotStreamable{}; // the download ended short
            const std::uint64_t at = streamed_;
            streamed_ += got;
            if (streamed_ > tailStart_) {
                const std::uint64_t from = std::max(at, tailStart_);
                if (std::memcmp(p + (from - at), tail_.data() + (from - tailStart_),
                                static_cast<std::size_t>(streamed_ - from)) != 0)
                    differs_ = true;
            }
            p += got;
            n -= got;
        }
    }

    Ring& ring_;
    std::uint64_t size_;
    const std::string& tail_;
    std::uint64_t tailStart_;
    std::uint64_t streamed_ = 0;
    bool differs_ = false;
    std::size_t borrowed_ = 0;
    unsigned char skip_[64 * 1024];
};

void Conclude(VerifyOutcome& out)
{
    if (!out.ok) {
        out.gnledgerRows.reset();
        out.itemsRows.reset();
    }
}

} // namespace

struct StreamVerify::Impl {
    Impl(std::uint64_t size, std::string tailBytes, std::string pw, VerifyLimits lim)
        : ring(kRingBytes), tail(std::move(tailBytes)), password(std::move(pw)), limits(lim), source(ring, size, tail)
    {
        thread = std::thread([this, size] {
            try {
                try {
                    Verifier(source, size, password, limits, out).Run();
                    out.ok = true;
                } catch (const Failure& f) {
                    out.reason = f.reason;
                } catch (const std::exception& e) {
                    out.reason = std::string("cannot verify the archive: ") + e.what();
                }
                source.Drain();
                streamed = source.Whole();
            } catch (const NotStreamable&) {
                streamed = false;
            }
            ring.Leave();
        });
    }
    ~Impl()
    {
        ring.Leave();
        ring.Close();
        if (thread.joinable())
            thread.join();
    }

    static constexpr std::size_t kRingBytes = 1u << 20;
    Ring ring;
    std::string tail;
    std::string password;
    VerifyLimits limits;
    StreamSource source;
    VerifyOutcome out;
    bool streamed = false;
    std::uint64_t fed = 0;
    std::thread thread;
};

StreamVerify::StreamVerify(std::uint64_t size, std::string tail, std::string password, const VerifyLimits& limits)
{
    if (tail.size() > size)
        tail.erase(0, tail.size() - static_cast<std::size_t>(size));
    impl_ = std::make_unique<Impl>(size, std::move(tail), std::move(password), limits);
}

StreamVerify::~StreamVerify() = default;

void StreamVerify::Feed(const char* data, std::size_t n)
{
    impl_->fed += n;
    impl_->ring.Put(data, n);
}

std::optional<VerifyOutcome> StreamVerify::Finish()
{
    impl_->ring.Close();
    impl_->thread.join();
    if (!impl_->streamed || impl_->fed != impl_->source.Size())
        return std::nullopt;
    Conclude(impl_->out);
    return std::move(impl_->out);
}

VerifyOutcome VerifyArchive(const std::filesystem::path& archive, const std::string& password,
                            const VerifyLimits& limits)
{
    VerifyOutcome out;
    try {
        std::error_code ec;
        const auto size = static_cast<std::uint64_t>(std::filesystem::file_size(archive, ec));
        if (ec)
            throw Failure{"cannot read the archive: " + ec.message()};
        File file(archive);
        if (!file.open())
            throw Failure{"cannot read the archive: " + std::string(std::strerror(errno))};
        Verifier(file, size, password, limits, out).Run();
        out.ok = true;
    } catch (const Failure& f) {
        out.reason = f.reason;
    } catch (const std::exception& e) {
        out.reason = std::string("cannot verify the archive: ") + e.what();
    }
    Conclude(out);
    return out;
}

} // namespace linkhub::fleet
