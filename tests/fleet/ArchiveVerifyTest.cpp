// The vendor's check of a branch's archive: sound archives from the agent's
// archiver and from 7z pass with their row counts; each hostile archive fails
// with the reason a person reads; the check of an archive as it downloads
// says the same, or nothing when the bytes it got are not the archive's.
#include "fleet/ArchiveVerify.hpp"
#include "store/PacketWriter.hpp"
#include "support/TestSupport.hpp"
#include "ZipCraft.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

namespace linkhub::fleet {
namespace {

namespace fs = std::filesystem;
using test::CraftEntry;
using test::CraftZip;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

const std::string kPassword = "sirr 7-pass";
// linkhub-pack takes the password's UTF-8 bytes as they are (7z, without a
// UTF-8 locale, refuses such a password).
const std::string kArabicPassword = "كلمة sirr 7";

// A packet of `rows` rows shaped like an export: numbers, text, dates.
std::string Packet(std::size_t rows, const fs::path& dir, const std::string& name)
{
    using store::FieldKind;
    auto def = [](std::string n, FieldKind k, std::uint32_t size = 0, std::uint16_t dec = 0) {
        store::FieldDef d;
        d.name = std::move(n);
        d.kind = k;
        d.size = size;
        d.decimals = dec;
        return d;
    };
    const fs::path file = dir / name;
    {
        store::PacketWriter w(file,
                              {def("id", FieldKind::Int32), def("text", FieldKind::String, 60),
                               def("amount", FieldKind::FmtBcd, 18, 3), def("at", FieldKind::DateTime)},
                              {});
        for (std::size_t r = 0; r < rows; ++r) {
            w.BeginRow();
            w.SetInt(static_cast<std::int64_t>(r));
            if (r % 9 == 0)
                w.SetNull();
            else
                w.SetText("قيد يومية " + std::to_string(r * 7919 % 1000));
            w.SetDecimal(std::to_string(r % 5000) + ".125");
            w.SetDateTime(store::DateTime{store::Date{2026, 1 + static_cast<int>(r % 12), 3}, store::Time{4, 5, 6, 7}});
            w.EndRow();
        }
        w.Commit();
    }
    return ReadFile(file);
}

std::string RandomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

struct Sources {
    TempDir dir;
    std::string gnledger, items;
    Sources()
    {
        fs::create_directories(dir / "in");
        gnledger = Packet(3000, dir / "in", "gnledger.cds");
        items = Packet(250, dir / "in", "items.cds");
        WriteFile(dir / "in" / "staged.dat", RandomBytes(300000, 5));
    }
    fs::path in(const std::string& name) const { return dir / "in" / name; }
};

// The check of `bytes` as they arrive in pieces of `piece` bytes, their last
// `tail` bytes known first.
std::optional<VerifyOutcome> Streamed(const std::string& bytes, const std::string& password,
                                      const VerifyLimits& limits = {}, std::size_t tail = StreamVerify::kTailBytes,
                                      std::size_t piece = 7777)
{
    StreamVerify check(bytes.size(), bytes.substr(bytes.size() - std::min(tail, bytes.size())), password, limits);
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        check.Feed(bytes.data() + at, std::min(piece, bytes.size() - at));
    return check.Finish();
}

fs::path PackWithOurs(const Sources& s, const std::string& archive, const std::vector<std::string>& files,
                      const std::string& password = kPassword)
{
    std::vector<std::string> argv = {LINKHUB_PACK_PROGRAM, "a", "-p" + password, (s.dir / archive).string()};
    for (const auto& f : files)
        argv.push_back(s.in(f).string());
    const auto r = test::Run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return s.dir / archive;
}

fs::path PackWith7z(const Sources& s, const std::string& archive, const std::vector<std::string>& options,
                    const std::vector<std::string>& files)
{
    std::vector<std::string> argv = {"7z", "a", "-tzip"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back((s.dir / archive).string());
    for (const auto& f : files)
        argv.push_back(s.in(f).string());
    const auto r = test::Run(argv);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return s.dir / archive;
}

// Packets in XML form as another program writes them (the shared fixtures);
// for linkhub-pack, which names an entry by its file, their bytes under the
// tables' names in the test's directory.
struct XmlPackets {
    std::string employee = ReadFile(test::FixtureDir() / "employee.xml"); // 42 rows
    std::string reservat = ReadFile(test::FixtureDir() / "reservat.xml"); // 100 rows
    std::string country = ReadFile(test::FixtureDir() / "country.xml");   // 18 rows
    explicit XmlPackets(const Sources& s)
    {
        fs::create_directories(s.in("xml"));
        WriteFile(s.in("xml/gnledger.cds"), employee);
        WriteFile(s.in("xml/items.cds"), reservat);
    }
};

TEST(ArchiveVerify, SoundArchivesPassWithTheirRowCounts)
{
    Sources s;
    const XmlPackets xml(s);
    const std::vector<std::string> all = {"gnledger.cds", "items.cds", "staged.dat"};
    const std::uint64_t allBytes = s.gnledger.size() + s.items.size() + 300000;
    auto crafted = [&](const std::string& name, const std::vector<CraftEntry>& entries) {
        WriteFile(s.dir / name, CraftZip(entries, kPassword));
        return s.dir / name;
    };
    // Blanks before the document, more than the first piece of output holds.
    const std::string farXml = "\xEF\xBB\xBF" + std::string(300000, ' ') + "\r\n" + xml.country;
    const struct {
        const char* what;
        fs::path archive;
        std::optional<std::int64_t> gnledger, items;
        std::uint64_t bytes;
        std::string password = kPassword;
    } cases[] = {
        {"linkhub-pack", PackWithOurs(s, "ours.r", all), 3000, 250, allBytes},
        {"linkhub-pack, items only", PackWithOurs(s, "items.r", {"items.cds"}), std::nullopt, 250, s.items.size()},
        {"linkhub-pack, Arabic password", PackWithOurs(s, "arabic.r", {"gnledger.cds"}, kArabicPassword), 3000,
         std::nullopt, s.gnledger.size(), kArabicPassword},
        {"7z AES-256 deflate", PackWith7z(s, "7z-deflate.r", {"-mem=AES256", "-p" + kPassword}, all), 3000, 250,
         allBytes},
        {"7z AES-256 bzip2", PackWith7z(s, "7z-bzip2.r", {"-mm=BZip2", "-mem=AES256", "-p" + kPassword}, all), 3000,
         250, allBytes},
        {"7z AES-128 stored", PackWith7z(s, "7z-stored.r", {"-mx=0", "-mem=AES128", "-p" + kPassword}, all), 3000, 250,
         allBytes},
        // The XML form, which the restore loads too.
        {"linkhub-pack, XML packets", PackWithOurs(s, "xml.r", {"xml/gnledger.cds", "xml/items.cds"}), 42, 100,
         xml.employee.size() + xml.reservat.size()},
        {"linkhub-pack, XML and binary", PackWithOurs(s, "mixed.r", {"xml/gnledger.cds", "items.cds", "staged.dat"}),
         42, 250, xml.employee.size() + s.items.size() + 300000},
        {"XML after a byte order mark and 300 kB of blanks",
         crafted("far.r", {CraftEntry("items.cds", farXml), CraftEntry("GNLEDGER.CDS", s.gnledger).Method(0)}), 3000,
         18, farXml.size() + s.gnledger.size()},
    };
    for (const auto& c : cases) {
        const VerifyOutcome v = VerifyArchive(c.archive, c.password);
        EXPECT_TRUE(v.ok) << c.what << ": " << v.reason;
        EXPECT_EQ(v.reason, "") << c.what;
        EXPECT_EQ(v.gnledgerRows, c.gnledger) << c.what;
        EXPECT_EQ(v.itemsRows, c.items) << c.what;
        EXPECT_EQ(v.uncompressedBytes, c.bytes) << c.what;
        // A piece larger than what the check holds, too.
        for (const std::size_t piece : {std::size_t{7777}, std::size_t{5} << 20}) {
            const auto streamed = Streamed(ReadFile(c.archive), c.password, {}, StreamVerify::kTailBytes, piece);
            ASSERT_TRUE(streamed) << c.what;
            EXPECT_TRUE(streamed->ok) << c.what << ": " << streamed->reason;
            EXPECT_EQ(streamed->gnledgerRows, c.gnledger) << c.what;
            EXPECT_EQ(streamed->itemsRows, c.items) << c.what;
            EXPECT_EQ(streamed->uncompressedBytes, c.bytes) << c.what;
        }
    }
    const VerifyOutcome v = VerifyArchive(s.dir / "ours.r", kPassword);
    EXPECT_EQ(v.entries, all);
}

// The crafted archives the hostile cases change: sound as they are.
TEST(ArchiveVerify, CraftedArchivesAreSoundAsMade)
{
    Sources s;
    const struct {
        const char* what;
        std::vector<CraftEntry> entries;
        bool zip64End = false;
    } cases[] = {
        {"AE-2 deflate", {CraftEntry("GNLEDGER.CDS", s.gnledger), CraftEntry("dir/x.txt", "x")}},
        {"AE-1 bzip2 and stored",
         {CraftEntry("items.cds", s.items).Method(12).Ae(1), CraftEntry("staged.dat", "abc").Method(0).Ae(1)}},
        {"ZIP64 fields", {CraftEntry("items.cds", s.items).Zip64()}},
        {"ZIP64 end records", {CraftEntry("items.cds", s.items).Zip64(), CraftEntry("b.txt", "b")}, true},
    };
    for (const auto& c : cases) {
        WriteFile(s.dir / "c.r", CraftZip(c.entries, kPassword, c.zip64End));
        const VerifyOutcome v = VerifyArchive(s.dir / "c.r", kPassword);
        EXPECT_TRUE(v.ok) << c.what << ": " << v.reason;
        // And another reader agrees.
        const auto r = test::Run({"7z", "t", "-p" + kPassword, (s.dir / "c.r").string()});
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.out;
    }
}

std::uint32_t Get32(const std::string& b, std::size_t at)
{
    std::uint32_t v = 0;
    for (std::size_t i = 4; i-- > 0;)
        v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

// A crafted archive of one entry whose central directory lists it a second
// time under another name, at `offset`.
std::string WithSecondListing(const std::string& zip, const std::string& name, std::uint32_t offset)
{
    const std::size_t end = zip.size() - 22;
    const std::size_t dir = Get32(zip, end + 16);
    std::string record = zip.substr(dir, end - dir);
    const std::size_t nameLen = static_cast<unsigned char>(record[28]);
    record.replace(46, nameLen, name);
    record[28] = static_cast<char>(name.size());
    for (int i = 0; i < 4; ++i)
        record[42 + static_cast<std::size_t>(i)] = static_cast<char>(offset >> (8 * i));
    std::string out = zip.substr(0, end) + record + zip.substr(end);
    const std::size_t e = out.size() - 22;
    out[e + 8] = out[e + 10] = 2;
    const std::uint32_t size = static_cast<std::uint32_t>(end - dir + record.size());
    for (int i = 0; i < 4; ++i)
        out[e + 12 + static_cast<std::size_t>(i)] = static_cast<char>(size >> (8 * i));
    return out;
}

// Where entry `index`'s encrypted data starts in a sound archive.
std::size_t EncryptedDataOf(const std::string& zip, std::size_t index)
{
    std::size_t at = 0;
    for (std::size_t i = 0;; ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(zip.data() + at);
        const std::size_t name = p[26] | p[27] << 8, extra = p[28] | p[29] << 8;
        const std::size_t packed = static_cast<std::size_t>(p[18] | p[19] << 8 | p[20] << 16) |
                                   static_cast<std::size_t>(p[21]) << 24;
        if (i == index)
            return at + 30 + name + extra + 18; // past the salt (AES-256) and the verifier
        at += 30 + name + extra + packed;
    }
}

TEST(ArchiveVerify, HostileArchivesFailWithTheirReason)
{
    Sources s;
    const std::string ours = ReadFile(PackWithOurs(s, "ours.r", {"gnledger.cds", "items.cds", "staged.dat"}));
    fs::create_directories(s.dir / "in" / "broken");
    WriteFile(s.in("broken/items.cds"), s.items.substr(0, s.items.size() - 7));
    const std::string plainZip = ReadFile(PackWith7z(s, "plain.zip", {}, {"gnledger.cds", "items.cds"}));
    const std::string damaged = [&] {
        std::string b = ours;
        b[EncryptedDataOf(b, 1) + 100] ^= 0x20;
        return b;
    }();
    // A bzip2 block damaged inside 7z's archive: the code covers the
    // compressed bytes, so the damage is found before any block is decoded.
    const std::string damagedBzip2 = [&] {
        std::string b = ReadFile(PackWith7z(s, "bz.r", {"-mm=BZip2", "-mem=AES256", "-p" + kPassword}, {"items.cds"}));
        b[EncryptedDataOf(b, 0) + 200] ^= 0x01;
        return b;
    }();
    const std::uint64_t gigabyte = 1ull << 30;
    const std::string bzipBomb = test::Bzip2Zeros(8, 128);
    std::string big; // 1.4 MB that deflate packs to about a quarter
    for (int i = 0; i < 12; ++i)
        big += s.gnledger;
    const XmlPackets xml(s);
    const std::string badNumber = [&] {
        std::string b = xml.employee;
        const std::size_t at = b.find("EmpNo=\"4\"");
        return b.replace(at, 9, "EmpNo=\"four\"");
    }();
    const struct {
        const char* what;
        std::string bytes;
        std::string reason;
        std::string password = kPassword;
        VerifyLimits limits = {};
    } cases[] = {
        {"empty file", "", "empty file"},
        {"random bytes", RandomBytes(100000, 3), "not a ZIP archive"},
        {"cut short", ours.substr(0, ours.size() - 30),
         "not a complete ZIP archive: it has no end of central directory (cut short?)"},
        {"a ZIP without encryption", plainZip, "entry 1 (gnledger.cds) is not encrypted with AES"},
        {"the wrong password", ours, "wrong password", "not the password"},
        {"a bad authentication code", damaged, "entry 2 (items.cds): authentication code does not match"},
        {"a damaged bzip2 block", damagedBzip2, "entry 1 (items.cds): authentication code does not match"},
        {"an entry named ../../x", CraftZip({CraftEntry("items.cds", s.items), CraftEntry("../../x", "x")}, kPassword),
         "entry name '../../x' is not a plain relative path"},
        {"an entry named C:\\x", CraftZip({CraftEntry("items.cds", s.items), CraftEntry("C:\\x", "x")}, kPassword),
         "entry name 'C:\\x' is not a plain relative path"},
        {"an absolute name", CraftZip({CraftEntry("/etc/x", "x")}, kPassword),
         "entry name '/etc/x' is not a plain relative path"},
        {"a control character", CraftZip({CraftEntry("a\nb", "x")}, kPassword),
         "entry name 'a\\x0ab' is not a plain relative path"},
        {"a deflate bomb: 1 GB of zeros",
         CraftZip({CraftEntry("items.cds", "").Compressed(test::DeflatedZeros(1024)).Declared(gigabyte)}, kPassword),
         "decompression bomb: items.cds expands past 200\xC3\x97 its compressed size"},
        {"a bzip2 bomb: 1 GB of zeros",
         CraftZip({CraftEntry("gnledger.cds", "").Method(12).Compressed(bzipBomb).Declared(gigabyte)}, kPassword),
         "decompression bomb: gnledger.cds expands past 200\xC3\x97 its compressed size"},
        {"a bomb that declares 1 MB",
         CraftZip({CraftEntry("staged.dat", "").Method(12).Compressed(bzipBomb).Declared(1u << 20)}, kPassword),
         "entry 1 (staged.dat) expands past its declared 1048576 bytes"},
        {"a deflate bomb that declares 1 MB",
         CraftZip({CraftEntry("staged.dat", "").Compressed(test::DeflatedZeros(1024)).Declared(1u << 20)}, kPassword),
         "entry 1 (staged.dat) expands past its declared 1048576 bytes"},
        // Sound codes over compressed data that is not: the archiver's fault.
        {"deflate data cut short",
         CraftZip({CraftEntry("items.cds", s.items).Compressed(test::RawDeflate(s.items).substr(0, 500))}, kPassword),
         "entry 1 (items.cds): its compressed data ends before the end of the stream"},
        {"deflate data that is none",
         CraftZip({CraftEntry("items.cds", s.items).Compressed(std::string(64, '\xff'))}, kPassword),
         "entry 1 (items.cds): the deflate data is damaged (error -1)"},
        {"bzip2 data that is none",
         CraftZip({CraftEntry("items.cds", s.items).Method(12).Compressed("BZh9" + std::string(64, '\x55'))},
                  kPassword),
         "entry 1 (items.cds): the bzip2 data is damaged (no block or end marker where one should start)"},
        {"deflate data with more after its end",
         CraftZip({CraftEntry("items.cds", s.items).Compressed(test::RawDeflate(s.items) + "more")}, kPassword),
         "entry 1 (items.cds): data after the end of its compressed stream"},
        {"a packet that does not parse", ReadFile(PackWithOurs(s, "broken.r", {"gnledger.cds", "broken/items.cds"})),
         "items.cds does not parse: truncated: the header promises 250 records, the packet ends in record 250 "
         "at offset " +
             std::to_string(s.items.size() - 7)},
        {"a table that is no packet", CraftZip({CraftEntry("gnledger.cds", "hello, I am not a packet")}, kPassword),
         "gnledger.cds does not parse: not a dataset packet (magic 0x6C6C6568) at offset 0"},
        {"neither table", ReadFile(PackWithOurs(s, "neither.r", {"staged.dat"})),
         "the archive holds neither gnledger.cds nor items.cds"},
        {"junk before the first entry", "junk" + ours,
         "the central directory is not where its end record says (junk or a cut in the archive)"},
        {"a wrong CRC (AE-1)", CraftZip({CraftEntry("items.cds", s.items).Ae(1).Crc(0x12345678)}, kPassword),
         "entry 1 (items.cds): CRC-32 does not match"},
        {"a size that lies short", CraftZip({CraftEntry("items.cds", s.items).Declared(s.items.size() + 1)}, kPassword),
         "entry 1 (items.cds) gives " + std::to_string(s.items.size()) + " bytes, not its declared " +
             std::to_string(s.items.size() + 1)},
        {"two entries in the same place",
         WithSecondListing(CraftZip({CraftEntry("items.cds", s.items)}, kPassword), "other.cds", 0),
         "entry 1 (items.cds) overlaps entry 2 (other.cds)"},
        {"an entry past the end",
         WithSecondListing(CraftZip({CraftEntry("items.cds", s.items)}, kPassword), "x", 1u << 30),
         "entry 2 (x) lies past the end of the archive's entries"},
        {"an entry larger than allowed", ours,
         "entry 1 (gnledger.cds) declares " + std::to_string(s.gnledger.size()) +
             " bytes, more than the limit of 100000",
         kPassword, VerifyLimits{200, 100000}},
        {"a lower ratio", CraftZip({CraftEntry("items.cds", s.items), CraftEntry("big.dat", big)}, kPassword),
         "decompression bomb: big.dat expands past 2\xC3\x97 its compressed size", kPassword,
         VerifyLimits{2, 1u << 30}},
        {"two entries of one name",
         CraftZip({CraftEntry("items.cds", s.items), CraftEntry("ITEMS.cds", s.items)}, kPassword),
         "two entries are named 'items.cds'"},
        // The XML form: the store's reader says why, as it would to the restore.
        {"an XML packet cut short",
         CraftZip({CraftEntry("gnledger.cds", xml.employee.substr(0, xml.employee.size() - 40))}, kPassword),
         "gnledger.cds does not parse: unterminated element <ROW> at offset 4717"},
        {"an XML value that is no number", CraftZip({CraftEntry("gnledger.cds", badNumber)}, kPassword),
         "gnledger.cds does not parse: bad value 'four' for field EmpNo at offset 576"},
        {"XML that is no packet",
         CraftZip({CraftEntry("items.cds", "\n<?xml version=\"1.0\"?><html><body/></html>")}, kPassword),
         "items.cds does not parse: not a data packet (root element <html>) at offset 22"},
        {"an XML packet larger than allowed", CraftZip({CraftEntry("items.cds", xml.reservat)}, kPassword),
         "items.cds is a packet in XML form of 17405 bytes, more than the 4000 bytes that form may take (it is read "
         "whole)",
         kPassword, VerifyLimits{200, 1u << 30, 4000}},
    };
    for (const auto& c : cases) {
        WriteFile(s.dir / "x.r", c.bytes);
        const VerifyOutcome v = VerifyArchive(s.dir / "x.r", c.password, c.limits);
        EXPECT_FALSE(v.ok) << c.what;
        EXPECT_EQ(v.reason, c.reason) << c.what;
        EXPECT_FALSE(v.gnledgerRows) << c.what;
        EXPECT_FALSE(v.itemsRows) << c.what;
        // The tail a download fetches, and one just large enough for the end record's search.
        for (const std::size_t tail : {StreamVerify::kTailBytes, std::size_t{22 + 65535}}) {
            const auto streamed = Streamed(c.bytes, c.password, c.limits, tail);
            ASSERT_TRUE(streamed) << c.what;
            EXPECT_FALSE(streamed->ok) << c.what;
            EXPECT_EQ(streamed->reason, c.reason) << c.what;
            EXPECT_FALSE(streamed->gnledgerRows) << c.what;
        }
    }
}

// An archive several times what the check holds of the stream, fed in the
// download's pieces and in odd ones: sound as it is; a byte changed on either
// side of each boundary of the check's buffers is found by the entry's code.
TEST(ArchiveVerify, AStreamLargerThanTheCheckHoldsIsCheckedToEveryByte)
{
    Sources s;
    const std::size_t dataBytes = 3 * 1024 * 1024 + 12345;
    WriteFile(s.in("big.dat"), RandomBytes(dataBytes, 11));
    const auto r = test::Run({LINKHUB_PACK_PROGRAM, "a", "-m", "deflate", "-p" + kPassword, (s.dir / "big.r").string(),
                              s.in("gnledger.cds").string(), s.in("big.dat").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string sound = ReadFile(s.dir / "big.r");
    for (const std::size_t piece : {std::size_t{7777}, std::size_t{512} * 1024}) {
        const auto whole = Streamed(sound, kPassword, {}, StreamVerify::kTailBytes, piece);
        ASSERT_TRUE(whole) << piece;
        EXPECT_TRUE(whole->ok) << piece << ": " << whole->reason;
        EXPECT_EQ(whole->uncompressedBytes, dataBytes + s.gnledger.size()) << piece;
    }
    // Up to the tail, which the check knows before the stream.
    const std::size_t last = sound.size() - StreamVerify::kTailBytes;
    for (std::size_t boundary = 256 * 1024; boundary < last; boundary += 256 * 1024) {
        for (const std::size_t at : {boundary - 1, boundary}) {
            std::string damaged = sound;
            damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
            const auto v = Streamed(damaged, kPassword, {}, StreamVerify::kTailBytes, 512 * 1024);
            ASSERT_TRUE(v) << at;
            EXPECT_FALSE(v->ok) << "byte " << at << " changed";
            EXPECT_EQ(v->reason, "entry 2 (big.dat): authentication code does not match") << at;
        }
    }
}

// A stream the check cannot vouch for gives no verdict, so the file is checked.
TEST(ArchiveVerify, AStreamThatIsNotTheTailsArchiveGivesNoVerdict)
{
    Sources s;
    const std::string ours = ReadFile(PackWithOurs(s, "ours.r", {"gnledger.cds", "items.cds", "staged.dat"}));
    ASSERT_GT(ours.size(), StreamVerify::kTailBytes);
    const std::string tail = ours.substr(ours.size() - StreamVerify::kTailBytes);
    {
        StreamVerify check(ours.size(), tail, kPassword);
        check.Feed(ours.data(), ours.size());
        const auto sound = check.Finish();
        ASSERT_TRUE(sound) << "sound as it is";
        EXPECT_TRUE(sound->ok) << sound->reason;
    }
    std::string otherEnd = ours; // the same size, another last entry's code
    otherEnd[ours.size() - 300] ^= 1;
    {
        StreamVerify check(ours.size(), tail, kPassword);
        check.Feed(otherEnd.data(), otherEnd.size());
        EXPECT_FALSE(check.Finish()) << "the stream differs from the tail the check read";
    }
    {
        StreamVerify check(ours.size(), tail, kPassword);
        check.Feed(ours.data(), ours.size() - 1);
        EXPECT_FALSE(check.Finish()) << "a stream cut short";
    }
    {
        StreamVerify check(ours.size(), tail, kPassword);
        check.Feed(ours.data(), ours.size());
        check.Feed("x", 1);
        EXPECT_FALSE(check.Finish()) << "more bytes than the archive's size";
    }
    EXPECT_FALSE(Streamed(ours, kPassword, {}, 40)) << "a tail that does not hold the central directory";
    {
        // Dropped unfinished halfway (a download that fails) ends without a word.
        StreamVerify check(ours.size(), tail, kPassword);
        check.Feed(ours.data(), ours.size() / 2);
    }
}

TEST(ArchiveVerify, WhatIsNoFileSaysSo)
{
    TempDir dir;
    fs::create_directories(dir / "a directory.r");
    const VerifyOutcome d = VerifyArchive(dir / "a directory.r", kPassword);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.reason.rfind("cannot read the archive: ", 0), 0u) << d.reason;
    const VerifyOutcome m = VerifyArchive(dir / "missing.r", kPassword);
    EXPECT_FALSE(m.ok);
    EXPECT_EQ(m.reason.rfind("cannot read the archive: ", 0), 0u) << m.reason;
}

} // namespace
} // namespace linkhub::fleet
