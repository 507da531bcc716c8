// The authentication-code check on real archives from linkhub-pack, fed in
// pieces of every kind of size, as a transfer hands them over.
#include "support/TestSupport.hpp"
#include "transfer/ArchiveMacCheck.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>

namespace linkhub {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

std::string RandomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

void Put(std::string& s, std::uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A ZIP of one stored, unencrypted entry, as an archiver writes one without a
// password (built here, so that both systems' suites have it).
std::string StoredZip(const std::string& name, const std::string& data)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    const auto size = static_cast<std::uint32_t>(data.size());
    const auto nameSize = static_cast<std::uint32_t>(name.size());
    // version, flags, method 0 (stored), time, date, CRC, sizes, name length, extra length
    auto common = [&](std::string& s) {
        Put(s, 20, 2), Put(s, 0, 2), Put(s, 0, 2), Put(s, 0, 2), Put(s, 0x21, 2);
        Put(s, crc, 4), Put(s, size, 4), Put(s, size, 4), Put(s, nameSize, 2), Put(s, 0, 2);
    };
    std::string zip;
    Put(zip, 0x04034b50, 4);
    common(zip);
    zip += name + data;
    const auto directoryAt = static_cast<std::uint32_t>(zip.size());
    Put(zip, 0x02014b50, 4);
    Put(zip, 20, 2); // made by
    common(zip);
    Put(zip, 0, 2), Put(zip, 0, 2), Put(zip, 0, 2), Put(zip, 0, 4),
        Put(zip, 0, 4); // comment, disk, attributes, offset 0
    zip += name;
    const auto directorySize = static_cast<std::uint32_t>(zip.size()) - directoryAt;
    Put(zip, 0x06054b50, 4);
    Put(zip, 0, 2), Put(zip, 0, 2), Put(zip, 1, 2), Put(zip, 1, 2);
    Put(zip, directorySize, 4), Put(zip, directoryAt, 4), Put(zip, 0, 2);
    return zip;
}

// Packs two dataset files, one incompressible (so most of the archive is its
// encrypted data), one small, with the password "secret".
std::string Pack(const TempDir& dir)
{
    WriteFile(dir / "big.cds", RandomBytes(200000, 1));
    WriteFile(dir / "small.cds", "a small dataset file");
    const std::string archive = (dir / "a.r").string();
    const auto r = test::Run({LINKHUB_PACK_PROGRAM, "a", "-psecret", archive, (dir / "*.cds").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return archive;
}

// Feeds `bytes` in pieces of `piece` bytes; `from` of them from the file.
bool Check(const std::string& archive, const std::string& bytes, std::size_t piece, std::string& why,
           const std::string& password = "secret", std::int64_t from = 0)
{
    transfer::ArchiveMacCheck check(archive, password);
    if (from > 0)
        check.TakeFromFile(archive, from);
    for (std::size_t at = static_cast<std::size_t>(from); at < bytes.size(); at += piece)
        check.Take(bytes.data() + at, std::min(piece, bytes.size() - at));
    return check.Finish(why);
}

TEST(ArchiveMacCheck, AnIntactArchivePassesInPiecesOfAnySize)
{
    TempDir dir;
    const std::string archive = Pack(dir);
    const std::string bytes = ReadFile(archive);
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
        std::string why;
        EXPECT_TRUE(Check(archive, bytes, piece, why)) << piece << ": " << why;
    }
    // The bytes a resumed upload does not send again come from the file.
    for (std::int64_t from :
         {std::int64_t{1}, static_cast<std::int64_t>(bytes.size() / 2), static_cast<std::int64_t>(bytes.size())}) {
        std::string why;
        EXPECT_TRUE(Check(archive, bytes, 4096, why, "secret", from)) << from << ": " << why;
    }
}

TEST(ArchiveMacCheck, AlteredBytesAnotherPasswordOrMissingBytesFail)
{
    TempDir dir;
    const std::string archive = Pack(dir);
    const std::string bytes = ReadFile(archive);
    struct Case {
        const char* what;
        std::function<std::string(std::string)> change; // of the bytes the check is given
        std::string password;
        const char* says;
    };
    const Case cases[] = {
        {"a byte of the encrypted data",
         [](std::string b) {
             b[b.size() / 2] ^= 0x01;
             return b;
         },
         "secret", "the authentication code does not match"},
        {"another password", [](std::string b) { return b; }, "other", "the password verifier does not match"},
        {"cut short", [](std::string b) { return b.substr(0, b.size() - 100); }, "secret", "were checked"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(Check(archive, c.change(bytes), 4096, why, c.password)) << c.what;
        EXPECT_NE(why.find(c.says), std::string::npos) << c.what << ": " << why;
    }
}

TEST(ArchiveMacCheck, AnAlterationInTheBytesReadFromTheFileIsFoundToo)
{
    TempDir dir;
    const std::string archive = Pack(dir);
    std::string bytes = ReadFile(archive);
    bytes[bytes.size() / 3] ^= 0x40;
    WriteFile(archive, bytes);
    std::string why;
    EXPECT_FALSE(Check(archive, bytes, 4096, why, "secret", static_cast<std::int64_t>(bytes.size() / 2)));
    EXPECT_NE(why.find("the authentication code does not match"), std::string::npos) << why;
}

// Beside the transfer, on a thread of its own: the same verdicts, although
// the transfer reuses one buffer for every piece the moment Take returns.
TEST(ArchiveMacCheck, BesideTheTransferTheSameVerdictsFromOneReusedBuffer)
{
    TempDir dir;
    const std::string archive = Pack(dir);
    const std::string bytes = ReadFile(archive);
    std::string altered = bytes;
    altered[altered.size() / 2] ^= 0x01;
    struct Case {
        const char* what;
        const std::string* given;
        std::size_t piece;
        std::int64_t from; // bytes read from the file first
        bool passes;
    };
    const Case cases[] = {
        {"intact, small pieces", &bytes, 7, 0, true},
        {"intact, pieces as curl hands them", &bytes, 512 * 1024, 0, true},
        {"intact, resumed half way", &bytes, 4096, static_cast<std::int64_t>(bytes.size() / 2), true},
        {"a byte altered", &altered, 4096, 0, false},
        {"cut short", &bytes, 4096, -100, false},
    };
    for (const Case& c : cases) {
        auto codes = std::make_unique<transfer::ArchiveMacCheck>(archive, "secret");
        const std::size_t from = c.from > 0 ? static_cast<std::size_t>(c.from) : 0;
        if (from > 0)
            codes->TakeFromFile(archive, c.from);
        transfer::MacCheckBeside check(std::move(codes));
        const std::size_t end = c.from < 0 ? c.given->size() - static_cast<std::size_t>(-c.from) : c.given->size();
        std::vector<char> scratch(c.piece);
        for (std::size_t at = from; at < end; at += c.piece) {
            const std::size_t n = std::min(c.piece, end - at);
            std::copy_n(c.given->data() + at, n, scratch.data());
            check.Take(scratch.data(), n);
            std::fill(scratch.begin(), scratch.end(), '\x5a');
        }
        std::string why;
        EXPECT_EQ(check.Finish(why), c.passes) << c.what << ": " << why;
    }
    // Ended before its bytes are checked: the thread stops with the object.
    transfer::MacCheckBeside dropped(std::make_unique<transfer::ArchiveMacCheck>(archive, "secret"));
    dropped.Take(bytes.data(), bytes.size());
}

TEST(ArchiveMacCheck, AFileThatIsNoEncryptedZipFailsBeforeAnyByte)
{
    TempDir dir;
    const struct {
        const char* what;
        std::function<void()> make; // dir/x.r
        const char* says;
    } cases[] = {
        {"plain ZIP", [&] { WriteFile(dir / "x.r", StoredZip("p.cds", ReadFile(dir / "p.cds"))); },
         "not AES-encrypted"},
        {"not a ZIP", [&] { fs::copy_file(dir / "p.cds", dir / "x.r"); }, "no end of central directory"},
        {"a method no restore knows",
         [&] {
             // The method under the encryption, in the local header's and
             // the directory's AES field, made 98 (PPMd); the code still matches.
             std::string b = ReadFile(Pack(dir));
             const std::string field(
                 "\x01\x99\x07\x00\x02\x00"
                 "AE\x03",
                 9);
             for (std::size_t at = b.find(field); at != std::string::npos; at = b.find(field, at + 1))
                 b[at + 9] = 98;
             WriteFile(dir / "x.r", b);
         },
         "compressed with method 98"},
    };
    WriteFile(dir / "p.cds", RandomBytes(5000, 2));
    for (const auto& c : cases) {
        fs::remove(dir / "x.r");
        c.make();
        const std::string bytes = ReadFile(dir / "x.r");
        std::string why;
        EXPECT_FALSE(Check((dir / "x.r").string(), bytes, 4096, why)) << c.what;
        EXPECT_NE(why.find(c.says), std::string::npos) << c.what << ": " << why;
    }
}

} // namespace
} // namespace linkhub
