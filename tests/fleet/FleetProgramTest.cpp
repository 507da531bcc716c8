// The program as the vendor runs it: linkhub-fleet collect --once against a
// real FTP server holding archives made by the real archiver, good and
// hostile, then branches and status reading the catalog it left.
#include "Packets.hpp"
#include "support/FtpServers.hpp"
#include "support/TestSupport.hpp"
#include "ZipCraft.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <random>
#include <sys/stat.h>

namespace linkhub::fleet {
namespace {

namespace fs = std::filesystem;
using test::FtpServer;
using test::ReadFile;
using test::WriteFile;
using test::WritePacket;

const std::string kPassword = "branch-pass 9";

std::string Pack(const fs::path& dir, const std::string& name, std::size_t gnledger, std::size_t items,
                 const std::string& password = kPassword)
{
    const fs::path in = dir / ("in-" + name);
    fs::create_directories(in);
    WritePacket(gnledger, in / "gnledger.cds");
    WritePacket(items, in / "items.cds");
    const fs::path archive = dir / name;
    const auto r = test::Run({LINKHUB_PACK_PROGRAM, "a", "-p" + password, archive.string(),
                              (in / "gnledger.cds").string(), (in / "items.cds").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadFile(archive);
}

std::string RandomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

class FleetProgram : public ::testing::Test {
protected:
    FleetProgram()
    {
        const auto ftp = server_.Settings();
        const std::string conf = "[ftp]\nhost = " + ftp.host + "\nport = " + std::to_string(ftp.port) +
                                 "\nuser = " + ftp.user + "\npassword = " + *ftp.password +
                                 "\nconnect_timeout = 5\nreply_timeout = 5\nstall_timeout = 5\n"
                                 "[archive]\npassword = " +
                                 kPassword + "\n[store]\npath = " + (dir_ / "fleet").string() +
                                 "\n[collect]\nworkers = 2\n";
        WriteFile(dir_ / "fleet.conf", conf);
        ::chmod((dir_ / "fleet.conf").c_str(), 0600);
    }
    test::RunResult Fleet(std::vector<std::string> args)
    {
        args.insert(args.begin(), {LINKHUB_FLEET_PROGRAM, "--config", (dir_ / "fleet.conf").string()});
        return test::Run(args);
    }
    std::vector<fs::path> Files(const fs::path& d)
    {
        std::vector<fs::path> out;
        if (fs::exists(d))
            for (const auto& e : fs::recursive_directory_iterator(d))
                if (e.is_regular_file())
                    out.push_back(e.path());
        return out;
    }

    FtpServer server_;
    test::TempDir dir_;
};

TEST_F(FleetProgram, CollectsRealArchivesAndQuarantinesEachHostileOneWithItsReason)
{
    const std::string sales = Pack(dir_.path(), "sales.r", 120, 30);
    server_.PutFile("sales.r", sales);
    server_.PutFile("west.r.part", sales.substr(0, 100));
    struct Hostile {
        std::string branch;
        std::string content;
        std::string reason; // a word of the reason
    };
    WritePacket(10, dir_ / "plain-gnledger.cds");
    const std::string packet = ReadFile(dir_ / "plain-gnledger.cds");
    std::string badCode = Pack(dir_.path(), "badcode.r", 50, 5);
    badCode[badCode.size() / 2] = static_cast<char>(badCode[badCode.size() / 2] ^ 1);
    const std::uint64_t gigabyte = 1ull << 30;
    using test::CraftEntry;
    using test::CraftZip;
    const std::vector<Hostile> hostile = {
        {"depot", Pack(dir_.path(), "depot.r", 5, 5, "another password"), "password"},
        {"north", RandomBytes(5000, 3), "ZIP"},
        {"empty", "", ""},
        {"plain", CraftZip({CraftEntry("gnledger.cds", packet).Plain()}, kPassword), ""},
        {"badcode", badCode, ""},
        {"climber", CraftZip({CraftEntry("gnledger.cds", packet), CraftEntry("../../x", "x")}, kPassword), "../../x"},
        {"drive", CraftZip({CraftEntry("gnledger.cds", packet), CraftEntry("C:\\x", "x")}, kPassword), "C:"},
        {"bomb",
         CraftZip({CraftEntry("items.cds", "").Compressed(test::DeflatedZeros(1024)).Declared(gigabyte)}, kPassword),
         "bomb"},
        {"nopacket", CraftZip({CraftEntry("gnledger.cds", "hello, I am not a packet")}, kPassword), ""},
    };
    for (const auto& h : hostile)
        server_.PutFile(h.branch + ".r", h.content);
    fs::create_directories(server_.CustomerDir() / "dir.r");

    const auto r = Fleet({"collect", "--once"});
    EXPECT_EQ(r.status, 1) << "some were bad\n" << r.out << r.err;
    EXPECT_LT(r.peakRssKib, 128 * 1024) << "memory stays bounded, a 1 GB bomb included";
    // Nothing written but the fleet's own files.
    for (const auto& e : fs::directory_iterator(dir_ / "fleet")) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "store" || name == "quarantine" || name == "spool" || name == "linkhub-fleet.lock" ||
                    name.rfind("catalog.sqlite", 0) == 0)
            << name;
    }
    EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "x"));
    EXPECT_FALSE(fs::exists(dir_ / "x"));
    EXPECT_NE(r.out.find("claiming archives by renaming"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kPassword), std::string::npos) << "no secret in the log";

    for (const auto& e : fs::directory_iterator(server_.CustomerDir()))
        EXPECT_FALSE(e.path().filename().string().ends_with(".r")) << "left on the server: " << e.path();
    EXPECT_TRUE(fs::exists(server_.CustomerDir() / "west.r.part"));

    const auto stored = Files(dir_ / "fleet" / "store" / "sales");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(ReadFile(stored[0]), sales);
    for (const auto& h : hostile) {
        const auto kept = Files(dir_ / "fleet" / "quarantine" / h.branch);
        ASSERT_EQ(kept.size(), 1u) << h.branch;
        EXPECT_EQ(ReadFile(kept[0]), h.content) << h.branch;
    }

    const auto b = Fleet({"branches", "--json"});
    ASSERT_EQ(b.status, 0) << b.err;
    const auto branches = nlohmann::json::parse(b.out);
    std::map<std::string, nlohmann::json> by;
    for (const auto& j : branches)
        by[j["branch"].get<std::string>()] = j;
    ASSERT_TRUE(by.count("sales")) << b.out;
    EXPECT_EQ(by["sales"]["state"], "ok");
    EXPECT_EQ(by["sales"]["last_good"]["rows"]["gnledger"], 120);
    EXPECT_EQ(by["sales"]["last_good"]["rows"]["items"], 30);
    EXPECT_EQ(by["sales"]["last_good"]["bytes"], static_cast<std::int64_t>(sales.size()));
    EXPECT_EQ(by["sales"]["versions"], 1);
    EXPECT_TRUE(by["sales"]["last_failure"].is_null());
    EXPECT_TRUE(by["sales"]["uploading"].is_null());
    EXPECT_EQ(by["west"]["state"], "uploading") << "never collected, but its first .part grows";
    EXPECT_FALSE(by["west"]["uploading"].is_null()) << "its .part is there";
    EXPECT_EQ(by["west"]["uploading"]["bytes"], 100) << "the listing's size of its .part";
    EXPECT_EQ(by["sales"]["expect"]["source"], "default") << "one archive: nothing learned yet";
    EXPECT_EQ(by["sales"]["expect"]["interval_seconds"], 24 * 3600);
    for (const auto& h : hostile) {
        EXPECT_EQ(by[h.branch]["state"], "failing") << h.branch;
        const std::string reason = by[h.branch]["last_failure"]["reason"].get<std::string>();
        EXPECT_FALSE(reason.empty()) << h.branch;
        EXPECT_NE(reason.find(h.reason), std::string::npos) << h.branch << ": " << reason;
    }
    EXPECT_EQ(by["dir"]["state"], "failing");

    EXPECT_EQ(Fleet({"status", "--json"}).status, 2) << "branches are failing";
    const auto text = Fleet({"branches", "--text"});
    EXPECT_NE(text.out.find("sales: ok"), std::string::npos) << text.out;

    // Stored archives are checked again; one that rotted on disk is reported.
    EXPECT_EQ(Fleet({"verify", "--all"}).status, 0);
    std::string rotted = sales;
    rotted[rotted.size() / 2] = static_cast<char>(rotted[rotted.size() / 2] ^ 0x40);
    WriteFile(stored[0], rotted);
    const auto v = Fleet({"verify", "--branch", "sales"});
    EXPECT_EQ(v.status, 1) << v.out;
    EXPECT_NE(v.out.find("no longer verifies"), std::string::npos) << v.out;
    WriteFile(stored[0], sales);
    EXPECT_EQ(Fleet({"verify", "--bogus"}).status, 2);

    // The newest good archive restores into a directory; what is not there is said.
    const auto restored = Fleet({"restore", "--branch", "sales", "--dir", (dir_ / "restored").string()});
    EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
    EXPECT_TRUE(fs::exists(dir_ / "restored" / "gnledger.cds"));
    EXPECT_TRUE(fs::exists(dir_ / "restored" / "items.cds"));
    EXPECT_EQ(Fleet({"restore", "--branch", "north", "--dir", (dir_ / "r2").string()}).status, 1)
        << "a branch without a good archive";
    EXPECT_EQ(Fleet({"restore", "--branch", "sales"}).status, 2) << "no target";
    EXPECT_EQ(Fleet({"restore", "--branch", "sales", "--to", "mysql://u:pw@h/db"}).status, 1)
        << "a password in the URL is refused";
    EXPECT_EQ(Fleet({"restore", "--branch", "sales", "--at", "yesterday", "--dir", "x"}).status, 2);
    const auto dry = Fleet({"prune", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out, "") << "one archive a branch: nothing goes";

    // The failing branches send good archives: the next pass takes them all.
    for (const auto& h : hostile)
        server_.PutFile(h.branch + ".r", Pack(dir_.path(), h.branch + "-good.r", 2, 1));
    server_.PutFile("dir-x.r", Pack(dir_.path(), "dirx.r", 1, 1));
    const auto again = Fleet({"collect", "--once"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    const auto after = nlohmann::json::parse(Fleet({"branches", "--json"}).out);
    for (const auto& j : after) {
        if (j["branch"] != "west" && j["branch"] != "dir") {
            EXPECT_EQ(j["state"], "ok") << j.dump();
        }
    }
}

// Archives larger than the end the collector fetches first (a branch's staged
// file beside the tables) are checked as they download: a sound one is
// stored with its rows, one with a bad code quarantined with its reason.
TEST_F(FleetProgram, LargeArchivesAreCheckedAsTheyDownload)
{
    const fs::path in = dir_ / "in-large";
    fs::create_directories(in);
    WritePacket(30000, in / "gnledger.cds");
    WritePacket(10000, in / "items.cds");
    WriteFile(in / "staged.dat", RandomBytes(600000, 11));
    const auto packed = test::Run({LINKHUB_PACK_PROGRAM, "a", "-p" + kPassword, (dir_ / "large.r").string(),
                                   (in / "gnledger.cds").string(), (in / "items.cds").string(),
                                   (in / "staged.dat").string()});
    ASSERT_EQ(packed.status, 0) << packed.err;
    const std::string large = ReadFile(dir_ / "large.r");
    ASSERT_GT(large.size(), 256u * 1024);
    std::string badCode = large;
    badCode[large.size() / 3] = static_cast<char>(badCode[large.size() / 3] ^ 1);
    server_.PutFile("large.r", large);
    server_.PutFile("bigcode.r", badCode);

    const auto r = Fleet({"collect", "--once"});
    EXPECT_EQ(r.status, 1) << "one was bad\n" << r.out << r.err;
#if !defined(__SANITIZE_ADDRESS__)
    // (Under AddressSanitizer its allocator's quarantine and shadow dominate.)
    EXPECT_LT(r.peakRssKib, 128 * 1024);
#endif
    const auto stored = Files(dir_ / "fleet" / "store" / "large");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(ReadFile(stored[0]), large);
    const auto kept = Files(dir_ / "fleet" / "quarantine" / "bigcode");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(ReadFile(kept[0]), badCode);

    const auto branches = nlohmann::json::parse(Fleet({"branches", "--json"}).out);
    std::map<std::string, nlohmann::json> by;
    for (const auto& j : branches)
        by[j["branch"].get<std::string>()] = j;
    EXPECT_EQ(by["large"]["state"], "ok");
    EXPECT_EQ(by["large"]["last_good"]["rows"]["gnledger"], 30000);
    EXPECT_EQ(by["large"]["last_good"]["rows"]["items"], 10000);
    EXPECT_EQ(by["bigcode"]["state"], "failing");
    const std::string reason = by["bigcode"]["last_failure"]["reason"].get<std::string>();
    EXPECT_NE(reason.find("authentication code does not match"), std::string::npos) << reason;
}

TEST_F(FleetProgram, MutesAKnownBranchUntilADateAndUnmutesIt)
{
    server_.PutFile("west.r.part", "the first bytes");
    ASSERT_EQ(Fleet({"collect", "--once"}).status, 0);
    auto stateOf = [this](const std::string& branch) {
        for (const auto& j : nlohmann::json::parse(Fleet({"branches", "--json"}).out))
            if (j["branch"] == branch)
                return j;
        return nlohmann::json();
    };
    EXPECT_EQ(stateOf("west")["state"], "uploading");

    struct Refused {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const std::vector<Refused> refused = {
        {{"mute", "west"}, 2, "mute takes BRANCH --until DATE --reason TEXT"},
        {{"mute", "west", "--until", "2099-01-01"}, 2, "mute takes"},
        {{"mute", "west", "--until", "next week", "--reason", "x"}, 2, "--until needs a date like 2026-12-20"},
        {{"mute", "west", "--until", "2099-02-30x", "--reason", "x"}, 2, "--until needs a date"},
        {{"mute", "west", "--until", "2099-02-30", "--reason", "x"}, 2, "--until needs a date"},
        {{"mute", "west", "--until", "4102444800", "--reason", "x"}, 2, "--until needs a date"},
        {{"mute", "west", "--until", "2020-01-01", "--reason", "x"}, 2, "has passed already"},
        {{"mute", "west", "--until", "2099-01-01", "--reason", " "}, 2, "--reason needs a few words"},
        {{"mute", "nosuch", "--until", "2099-01-01", "--reason", "x"}, 1, "no branch nosuch in the catalog"},
        {{"unmute"}, 2, "unmute takes BRANCH"},
        {{"unmute", "nosuch"}, 1, "no branch nosuch in the catalog"},
    };
    for (const auto& r : refused) {
        const auto got = Fleet(r.args);
        EXPECT_EQ(got.status, r.status) << r.args[0] << " " << r.says;
        EXPECT_NE(got.err.find(r.says), std::string::npos) << got.err;
    }
    EXPECT_EQ(stateOf("west")["state"], "uploading") << "nothing refused changed anything";

    const auto muted = Fleet({"mute", "west", "--until", "2099-12-31", "--reason", "moving office"});
    ASSERT_EQ(muted.status, 0) << muted.err;
    EXPECT_EQ(muted.out, "west: muted until 2099-12-31T23:59:59Z (moving office)\n");
    const auto j = stateOf("west");
    EXPECT_EQ(j["state"], "muted");
    EXPECT_EQ(j["muted"], nlohmann::json({{"until", "2099-12-31T23:59:59Z"}, {"reason", "moving office"}}));
    EXPECT_EQ(nlohmann::json::parse(Fleet({"status", "--json"}).out)["states"]["muted"], 1);
    const auto text = Fleet({"branches", "--text"}).out;
    EXPECT_NE(text.find("west: muted until 2099-12-31T23:59:59Z (moving office)"), std::string::npos) << text;

    ASSERT_EQ(Fleet({"unmute", "west"}).status, 0);
    EXPECT_EQ(stateOf("west")["state"], "uploading");
    EXPECT_TRUE(stateOf("west")["muted"].is_null());
    EXPECT_NE(Fleet({"--help"}).out.find("mute BRANCH --until DATE --reason TEXT"), std::string::npos);
}

TEST_F(FleetProgram, RefusesBadSettingsAndUsage)
{
    EXPECT_EQ(Fleet({"collect"}).status, 2);
    EXPECT_EQ(Fleet({"frobnicate"}).status, 2);
    EXPECT_EQ(Fleet({"branches", "--yaml"}).status, 2);
    EXPECT_EQ(Fleet({"status"}).status, 3) << "nothing collected yet";
    EXPECT_EQ(Fleet({"check"}).status, 0) << Fleet({"check"}).out;
    WriteFile(dir_ / "fleet.conf", ReadFile(dir_ / "fleet.conf") + "[webpage]\nport = 1\n");
    const auto r = Fleet({"collect", "--once"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("unknown section [webpage]"), std::string::npos) << r.err;
    EXPECT_EQ(Fleet({"check"}).status, 1);
}

} // namespace
} // namespace linkhub::fleet
