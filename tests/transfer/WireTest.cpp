// What the agent says to the server, as the server recorded it: the commands
// that decide what the server holds, in their order, for each path through
// the check and the upload. libcurl's own steps (PWD, TYPE, EPSV, CWD) are
// left out: their order is libcurl's business.
#include "shell/TMainW.hpp"
#include "support/FtpServers.hpp"
#include "support/TestSupport.hpp"
#include "transfer/PartOrigin.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

namespace linkhub {
namespace {

namespace fs = std::filesystem;
using test::FtpServer;
using Lines = std::vector<std::string>;

// The recorded commands that change or probe the files, each with the last
// component of its argument ("STOR sales.r.part", "LIST *.*").
Lines Decisive(const fs::path& record)
{
    static const std::set<std::string> kDecisive = {"SIZE", "LIST", "NLST", "MLSD", "STOR", "APPE",
                                                    "RNFR", "RNTO", "DELE", "RETR", "STOU"};
    Lines out;
    std::istringstream in(fs::exists(record) ? test::ReadFile(record) : std::string());
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto space = line.find(' ');
        std::string cmd = line.substr(0, space);
        for (auto& c : cmd)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (!kDecisive.count(cmd))
            continue;
        std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
        arg = arg.substr(arg.rfind('/') == std::string::npos ? 0 : arg.rfind('/') + 1);
        out.push_back(arg.empty() ? cmd : cmd + " " + arg);
    }
    return out;
}

struct Case {
    const char* what;
    std::vector<std::string> faults;
    const char* onServer;  // sales.r already there ("" for none)
    std::size_t partBytes; // a .part of this many of the archive's bytes, from an earlier run
    Lines expected;
};

TEST(FtpWire, CheckAndUploadSendTheCommandsThatMatterInTheirOrder)
{
    const std::string archive(300000, 'z');
    const Case cases[] = {
        {"check, then a fresh upload",
         {},
         "",
         0,
         {"LIST *.*", "LIST",                                    // check: pyftpdlib refuses the glob
          "SIZE sales.r", "LIST sales.r", "SIZE sales.r.part",   // absent, absent, no part
          "STOR sales.r.part",                                   // never to the final name
          "SIZE sales.r.part", "SIZE sales.r",                   // all of it there, the name still free
          "RNFR sales.r.part", "RNTO sales.r", "SIZE sales.r"}}, // and all of it under its name
        {"a part of this archive is resumed",
         {},
         "",
         100000,
         {"LIST *.*", "LIST", "SIZE sales.r", "LIST sales.r", "SIZE sales.r.part", "APPE sales.r.part",
          "SIZE sales.r.part", "SIZE sales.r", "RNFR sales.r.part", "RNTO sales.r", "SIZE sales.r"}},
        {"the transfer breaks off: no rename",
         {"--abort-after", "65536", "--abort-code", "426"},
         "",
         0,
         {"LIST *.*", "LIST", "SIZE sales.r", "LIST sales.r", "SIZE sales.r.part", "STOR sales.r.part"}},
        {"the rename is refused: no RNTO",
         {"--reply", "RNFR=550"},
         "",
         0,
         {"LIST *.*", "LIST", "SIZE sales.r", "LIST sales.r", "SIZE sales.r.part", "STOR sales.r.part",
          "SIZE sales.r.part", "SIZE sales.r", "RNFR sales.r.part"}},
        {"the archive is there: nothing written", {}, "the server's own", 0, {"LIST *.*", "LIST"}},
    };
    for (const Case& c : cases) {
        test::TempDir recordDir;
        const fs::path record = recordDir / "commands";
        FtpServer::Options o;
        o.faults = c.faults;
        o.faults.push_back("--record");
        o.faults.push_back(record.string());
        FtpServer server(o);
        if (*c.onServer)
            server.PutFile("sales.r", c.onServer);
        test::TempDir home;
        Config config;
        config.ftp = server.Settings();
        RecordingClock clock;
        NullFrontEnd ui;
        TMainW w(home.path(), config, clock, ui);
        w.databaseName = "sales";
        w.uploadPath = (home / "sales.r").string();
        test::WriteFile(w.uploadPath, archive);
        if (c.partBytes) {
            server.PutFile("sales.r.part", archive.substr(0, c.partBytes));
            transfer::RecordPartOrigin((home / "upload.state").string(), transfer::ArchiveIdentity(w.uploadPath));
        }
        try {
            w.CheckInternet();
            if (w.remoteState == kRemoteNoArchive)
                w.UploadArchive();
        } catch (const std::exception&) {
            // A failed transfer leaves the run; what was sent is the point here.
        }
        EXPECT_EQ(Decisive(record), c.expected) << c.what;
    }
}

} // namespace
} // namespace linkhub
