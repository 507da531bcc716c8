/*
 * Checks the authentication code of every AES-encrypted entry of a ZIP archive while the archive's
 * bytes stream past, so the file is read only once. The constructor reads the central directory
 * from the end of the file into a list of entries sorted by local header offset. Take then feeds
 * bytes in file order to Step, which moves each entry through Phase's steps: local header, name
 * and extra, salt and verifier, data, code. The first failure is kept in State and ends the
 * checking, and Finish reports it. MacCheckBeside runs the same Take on a worker thread, handing
 * over bounded, reused buffers through one mutex and condition variable.
 */
#include "transfer/ArchiveMacCheck.hpp"
#include "platform/Paths.hpp"
#include "transfer/ZipCrypto.hpp"

#include "platform/Error.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace linkhub::transfer {

namespace {

// The method number that a local or central header must carry, and the extra-field id whose data
// gives the key strength and the real compression method.
constexpr std::uint16_t kAesMethod = 99;
constexpr std::uint16_t kAesExtra = 0x9901;
constexpr std::uint16_t kZip64Extra = 0x0001;
// The stored code is a truncated HMAC-SHA1 of this many bytes; the verifier follows the salt,
// whose length is half the key length.
constexpr std::size_t kMacBytes = 10;
constexpr std::size_t kVerifierBytes = 2;
// Far more than any backup set's directory; a bigger one is not ours.
constexpr std::uint64_t kMaxDirectory = 256u * 1024 * 1024;

// Little-endian readers; the caller must make sure that 2, 4 or 8 bytes are present at p.
std::uint16_t Le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t Le64(const unsigned char* p) { return Le32(p) | static_cast<std::uint64_t>(Le32(p + 4)) << 32; }

// The phases each entry passes through, in this order; after Mac, Step goes back to Header for the
// next entry.
enum class Phase { Header, NameAndExtra, SaltAndVerifier, Data, Mac };

} // namespace

// One entry as the central directory gives it, with ZIP64 values already substituted for saturated
// 32-bit fields.
struct ArchiveMacCheck::Entry {
    std::string name;
    std::uint64_t header = 0; // offset of the local header
    std::uint64_t packed = 0; // bytes of data: salt, verifier, encrypted bytes, code
    std::size_t keyBytes = 0; // 16, 24 or 32
};

struct ArchiveMacCheck::State {
    std::string password;
    std::vector<Entry> entries;  // in file order
    std::uint64_t directory = 0; // where the central directory starts
    std::uint64_t size = 0;      // the archive's size when the check began
    // Counts every byte consumed, including skipped gaps and the bytes after the last entry, so
    // that Finish can compare it with size.
    std::uint64_t pos = 0;       // bytes taken so far
    // Index into entries of the entry being checked; it equals entries.size() once all codes have
    // matched.
    std::size_t current = 0;
    Phase phase = Phase::Header;
    std::vector<unsigned char> held; // the fields being collected
    std::uint64_t left = 0;          // bytes left in NameAndExtra or Data
    std::unique_ptr<HmacSha1> mac;
    std::string failure;

    // Only valid while current < entries.size().
    std::string Which() const { return "entry " + std::to_string(current) + " (" + entries[current].name + ")"; }
    // Keeps the first reason only, so a later, derived failure never hides the cause; once failure
    // is set, Step swallows all input.
    void Fail(const std::string& why)
    {
        if (failure.empty())
            failure = why;
        mac.reset();
    }
    // Collects up to `want` bytes into `held`; true when it holds them.
    bool Collect(const unsigned char*& p, std::size_t& n, std::size_t want)
    {
        // held.size() never exceeds want, so take is at most what is still missing. A call with n
        // == 0 adds nothing.
        const std::size_t take = std::min(n, want - held.size());
        held.insert(held.end(), p, p + take);
        p += take;
        n -= take;
        pos += take;
        return held.size() == want;
    }
    void Step(const unsigned char*& p, std::size_t& n);
    void ReadDirectory(const std::string& archive);
};

void ArchiveMacCheck::State::ReadDirectory(const std::string& archive)
{
    std::ifstream in(PathFromUtf8(archive), std::ios::binary);
    std::error_code ec;
    // size is set even when opening fails, but Finish then reports the earlier failure instead.
    size = static_cast<std::uint64_t>(std::filesystem::file_size(PathFromUtf8(archive), ec));
    if (!in || ec)
        return Fail("cannot read the archive: " + (ec ? ec.message() : std::string(std::strerror(errno))));
    // Returns an empty vector on a short read; clear() resets eof and fail so the next seek still
    // works.
    auto readAt = [&](std::uint64_t at, std::size_t n) {
        std::vector<unsigned char> b(n);
        in.seekg(static_cast<std::streamoff>(at));
        in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
        if (static_cast<std::size_t>(in.gcount()) != n)
            b.clear();
        in.clear();
        return b;
    };
    // The end record is 22 bytes plus a comment of at most 65535 bytes, so it lies within this
    // tail. Smaller files are read whole.
    const std::size_t tailLen = static_cast<std::size_t>(std::min<std::uint64_t>(size, 22 + 65535));
    const std::vector<unsigned char> tail = readAt(size - tailLen, tailLen);
    std::size_t e = std::string::npos;
    // Scans backwards from the last offset where 22 bytes fit, accepting a signature only when its
    // comment length reaches exactly the end of the file. For example, with 100 bytes and no
    // comment, i starts at 78 and 78 + 22 + 0 == 100.
    if (tail.size() >= 22)
        for (std::size_t i = tail.size() - 21; i-- > 0;)
            if (Le32(&tail[i]) == 0x06054b50 && i + 22 + Le16(&tail[i + 20]) == tail.size()) {
                e = i;
                break;
            }
    if (e == std::string::npos)
        return Fail("no end of central directory");
    const std::uint64_t endAt = size - tailLen + e;
    std::uint64_t count = Le16(&tail[e + 10]);
    std::uint64_t dirSize = Le32(&tail[e + 12]);
    directory = Le32(&tail[e + 16]);
    std::uint64_t dirEnd = endAt;
    // Any saturated field means the real values are in the ZIP64 end record.
    if (count == 0xffff || dirSize == 0xffffffff || directory == 0xffffffff) {
        // The 20-byte locator sits directly before the end record; its bytes 8..15 give the ZIP64
        // record's offset.
        const std::vector<unsigned char> loc = endAt >= 20 ? readAt(endAt - 20, 20) : std::vector<unsigned char>{};
        if (loc.empty() || Le32(loc.data()) != 0x07064b50)
            return Fail("no ZIP64 end of central directory locator");
        const std::uint64_t at = Le64(&loc[8]);
        // The 56-byte record must end before the locator. The directory then ends where that
        // record starts, so dirEnd moves there.
        const std::vector<unsigned char> z = at + 56 <= endAt - 20 ? readAt(at, 56) : std::vector<unsigned char>{};
        if (z.empty() || Le32(z.data()) != 0x06064b50)
            return Fail("no ZIP64 end of central directory");
        count = Le64(&z[32]);
        dirSize = Le64(&z[40]);
        directory = Le64(&z[48]);
        dirEnd = at;
    }
    // The size bound comes before any allocation, and the directory must end exactly at dirEnd,
    // with no gap or overlap.
    if (dirSize > kMaxDirectory || directory > dirEnd || dirEnd - directory != dirSize)
        return Fail("the central directory is not where its end record says");
    const std::vector<unsigned char> dir = readAt(directory, static_cast<std::size_t>(dirSize));
    if (dir.size() != dirSize)
        return Fail("cannot read the central directory");
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (at + 46 > dir.size() || Le32(&dir[at]) != 0x02014b50)
            return Fail("central directory entry " + std::to_string(i) + " is damaged");
        const std::uint16_t method = Le16(&dir[at + 10]);
        const std::size_t nameLen = Le16(&dir[at + 28]);
        const std::size_t extraLen = Le16(&dir[at + 30]);
        const std::size_t commentLen = Le16(&dir[at + 32]);
        // Name, extra and comment must all fit inside the directory before they are read.
        if (at + 46 + nameLen + extraLen + commentLen > dir.size())
            return Fail("central directory entry " + std::to_string(i) + " is damaged");
        Entry entry;
        entry.name.assign(reinterpret_cast<const char*>(&dir[at + 46]), nameLen);
        entry.packed = Le32(&dir[at + 20]);
        const std::uint64_t unpacked = Le32(&dir[at + 24]);
        entry.header = Le32(&dir[at + 42]);
        const unsigned char* x = &dir[at + 46 + nameLen];
        const unsigned char* xEnd = x + extraLen;
        int compression = -1; // the method under the encryption
        // Walks the extra fields and stops at the first one whose stated length runs past the end.
        while (x + 4 <= xEnd) {
            const std::uint16_t id = Le16(x);
            const std::size_t len = Le16(x + 2);
            const unsigned char* d = x + 4;
            if (d + len > xEnd)
                break;
            if (id == kZip64Extra) {
                // Only the fields whose 32-bit slot is full, in this order.
                const unsigned char* f = d;
                // Reads 8 bytes only for a saturated field. f still advances when the field is cut
                // short, leaving that value saturated.
                auto next = [&](std::uint64_t& v) {
                    if (v != 0xffffffff)
                        return;
                    if (f + 8 <= d + len)
                        v = Le64(f);
                    f += 8;
                };
                // The unpacked size is read only so that f steps past it to the packed size and
                // header offset.
                std::uint64_t u = unpacked;
                next(u);
                next(entry.packed);
                next(entry.header);
            } else if (id == kAesExtra && len >= 7 && d[2] == 'A' && d[3] == 'E' && d[4] >= 1 && d[4] <= 3) {
                // Strength 1, 2 or 3 gives 16, 24 or 32 key bytes.
                entry.keyBytes = 8 + 8 * static_cast<std::size_t>(d[4]);
                compression = Le16(d + 5);
            }
            x = d + len;
        }
        // An entry needs both the method number and a valid AES extra field.
        if (method != kAesMethod || entry.keyBytes == 0)
            return Fail("entry " + std::to_string(i) + " (" + entry.name + ") is not AES-encrypted");
        // Stored, deflate (7-Zip, linkhub-pack -m deflate) or bzip2 (linkhub-pack):
        // what the vendor's side restores. The code covers the compressed
        // bytes, so no other method would show until a restore failed.
        if (compression != 0 && compression != 8 && compression != 12)
            return Fail("entry " + std::to_string(i) + " (" + entry.name + ") is compressed with method " +
                        std::to_string(compression) + ", which is not stored, deflate or bzip2");
        // For example, with 32 key bytes an entry needs at least 16 + 2 + 10 = 28 bytes. This also
        // keeps the subtraction in SaltAndVerifier from wrapping.
        if (entry.packed < entry.keyBytes / 2 + kVerifierBytes + kMacBytes)
            return Fail("entry " + std::to_string(i) + " (" + entry.name + ") is too short for its code");
        entries.push_back(std::move(entry));
        at += 46 + nameLen + extraLen + commentLen;
    }
    if (entries.empty())
        return Fail("the archive holds no file");
    // Step needs entries in file order, and the directory may list them in another order.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.header < b.header; });
}

void ArchiveMacCheck::State::Step(const unsigned char*& p, std::size_t& n)
{
    // After a failure or after the last entry, bytes are only counted, so pos still reaches size
    // for the trailing central directory.
    if (!failure.empty() || current >= entries.size()) {
        pos += n;
        p += n;
        n = 0;
        return;
    }
    const Entry& e = entries[current];
    // Bytes before this entry's header, such as a prefix or a gap, are skipped.
    if (phase == Phase::Header && held.empty() && pos < e.header) {
        const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(n, e.header - pos));
        pos += skip;
        p += skip;
        n -= skip;
        return;
    }
    // pos is past the header only if the previous entry's data ran over it.
    if (phase == Phase::Header && held.empty() && pos > e.header)
        return Fail(Which() + " overlaps the one before it");
    switch (phase) {
    case Phase::Header: {
        // The local header's fixed part is 30 bytes and may arrive across several calls.
        if (!Collect(p, n, 30))
            return;
        if (Le32(held.data()) != 0x04034b50 || Le16(&held[8]) != kAesMethod)
            return Fail(Which() + ": its local header is damaged");
        // The name and extra lengths come from the local header, which may differ from the
        // directory's.
        left = static_cast<std::uint64_t>(Le16(&held[26])) + Le16(&held[28]);
        const std::uint64_t dataEnd = e.header + 30 + left + e.packed;
        // The entry's data must end before the next entry's header, or before the directory for
        // the last entry.
        const std::uint64_t limit = current + 1 < entries.size() ? entries[current + 1].header : directory;
        if (dataEnd > limit)
            return Fail(Which() + " runs into what follows it");
        held.clear();
        phase = Phase::NameAndExtra;
        return;
    }
    case Phase::NameAndExtra: {
        const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
        pos += skip;
        p += skip;
        n -= skip;
        left -= skip;
        if (left == 0)
            phase = Phase::SaltAndVerifier;
        return;
    }
    case Phase::SaltAndVerifier: {
        const std::size_t saltBytes = e.keyBytes / 2;
        if (!Collect(p, n, saltBytes + kVerifierBytes))
            return;
        // Derives 2 × keyBytes + 2 bytes: the encryption key, then the HMAC key, then the 2-byte
        // verifier. With 32 key bytes that is 66 bytes, the HMAC key at 32..63 and the verifier at
        // 64..65.
        const std::vector<unsigned char> keys = Pbkdf2Sha1(password, held.data(), saltBytes, 2 * e.keyBytes + 2);
        if (std::memcmp(&keys[2 * e.keyBytes], &held[saltBytes], kVerifierBytes) != 0)
            return Fail(Which() + ": the password verifier does not match");
        mac = std::make_unique<HmacSha1>(&keys[e.keyBytes], e.keyBytes);
        // Only the encrypted bytes: for packed 1000 and 32 key bytes, 1000 − 16 − 2 − 10 = 972.
        // With zero encrypted bytes, Data passes straight to Mac.
        left = e.packed - saltBytes - kVerifierBytes - kMacBytes;
        held.clear();
        phase = Phase::Data;
        return;
    }
    case Phase::Data: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
        mac->Update(p, take);
        pos += take;
        p += take;
        n -= take;
        left -= take;
        if (left == 0)
            phase = Phase::Mac;
        return;
    }
    case Phase::Mac: {
        if (!Collect(p, n, kMacBytes))
            return;
        // The full HMAC is computed, but only its first kMacBytes are compared.
        const auto code = mac->Final();
        mac.reset();
        if (std::memcmp(code.data(), held.data(), kMacBytes) != 0)
            return Fail(Which() + ": the authentication code does not match");
        held.clear();
        ++current;
        phase = Phase::Header;
        return;
    }
    }
}

// Failures while reading the directory are stored, not thrown, and show only in Finish.
ArchiveMacCheck::ArchiveMacCheck(const std::string& archive, std::string password) : s_(std::make_unique<State>())
{
    s_->password = std::move(password);
    s_->ReadDirectory(archive);
}

ArchiveMacCheck::~ArchiveMacCheck() = default;

// Each Step consumes bytes or changes phase, so the loop ends. Exceptions, such as allocation
// failures, become the check's failure.
void ArchiveMacCheck::Take(const char* data, std::size_t n) noexcept
{
    // Called from the transfer's read callback: nothing may escape from here.
    try {
        const auto* p = reinterpret_cast<const unsigned char*>(data);
        while (n > 0)
            s_->Step(p, n);
    } catch (const std::exception& e) {
        s_->Fail(e.what());
    }
}

// Reads [0, end) in 512 KiB pieces. It must come before any other Take, because the bytes have to
// arrive in order.
void ArchiveMacCheck::TakeFromFile(const std::string& archive, std::int64_t end)
{
    std::ifstream in(PathFromUtf8(archive), std::ios::binary);
    if (!in)
        throw MakeFileError("cannot read the archive to check it", archive, errno);
    std::vector<char> buffer(512 * 1024);
    std::int64_t done = 0;
    while (done < end) {
        const auto want = static_cast<std::streamsize>(
            std::min<std::int64_t>(end - done, static_cast<std::int64_t>(buffer.size())));
        in.read(buffer.data(), want);
        const std::streamsize got = in.gcount();
        if (got <= 0)
            throw MakeFileError("cannot read the archive to check it", archive, errno);
        Take(buffer.data(), static_cast<std::size_t>(got));
        done += got;
    }
}

MacCheckBeside::MacCheckBeside(std::unique_ptr<ArchiveMacCheck> check) : check_(std::move(check))
{
    // thread_ is declared last, so every other member is already initialized when Run starts.
    thread_ = std::thread([this] { Run(); });
}

// Queued buffers are cleared and stop_ makes Run return at its next wake, without checking them.
MacCheckBeside::~MacCheckBeside()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        full_.clear();
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void MacCheckBeside::Take(const char* data, std::size_t n) noexcept
{
    if (n == 0)
        return;
    std::vector<char> buffer;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (failed_ || stop_)
            return;
        // The first kBuffers calls make a new buffer; later calls reuse one that Run has emptied,
        // keeping its capacity.
        if (free_.empty() && owned_ < kBuffers) {
            ++owned_; // a new one
        } else {
            // Waits with the lock released until Run returns a buffer, which keeps at most
            // kBuffers in use.
            changed_.wait(lock, [this] { return !free_.empty() || stop_; });
            if (stop_)
                return;
            buffer = std::move(free_.back());
            free_.pop_back();
        }
    }
    try {
        buffer.assign(data, data + n); // outside the lock: the copy is the costly part
    } catch (const std::exception&) {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = true; // out of memory: Finish says the check is incomplete
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // full_ keeps the order in which buffers are pushed, and Run checks them in that order.
        full_.push_back(std::move(buffer));
    }
    changed_.notify_all();
}

// Holds the lock except while checking, so Take can fill other buffers meanwhile.
void MacCheckBeside::Run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return !full_.empty() || stop_; });
        if (stop_)
            return;
        std::vector<char> buffer = std::move(full_.front());
        full_.pop_front();
        // busy_ tells Finish that a buffer is still being checked even though full_ is empty.
        busy_ = true;
        lock.unlock();
        check_->Take(buffer.data(), buffer.size());
        lock.lock();
        busy_ = false;
        free_.push_back(std::move(buffer));
        changed_.notify_all();
    }
}

bool MacCheckBeside::Finish(std::string& why)
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waits until every queued buffer is checked before stopping the thread, so no bytes are
        // dropped.
        changed_.wait(lock, [this] { return (full_.empty() && !busy_) || stop_; });
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
    // Read only after the join, so the worker thread no longer touches the state.
    if (failed_) {
        why = "the check ran out of memory";
        return false;
    }
    return check_->Finish(why);
}

bool ArchiveMacCheck::Finish(std::string& why)
{
    State& s = *s_;
    // The byte count is tested first. For example, a transfer cut at 500 of 1000 bytes reports
    // "only 500 of its 1000 bytes were checked".
    if (s.failure.empty() && s.pos != s.size)
        s.Fail("only " + std::to_string(s.pos) + " of its " + std::to_string(s.size) + " bytes were checked");
    if (s.failure.empty() && s.current < s.entries.size())
        s.Fail(s.Which() + " ends before its code");
    why = s.failure;
    return why.empty();
}

} // namespace linkhub::transfer
