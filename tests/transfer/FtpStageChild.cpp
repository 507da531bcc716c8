// The check and, as a backup run follows it, the upload, in a process of
// their own: the tests of hostile servers see it end by itself and measure
// its memory.
//
//   ftp_stage_child HOME DATABASE     (settings from HOME/linkhub.conf, archive HOME/DATABASE.r)
//
// Prints the log, then "remoteState=N uploadResult=N". Exit 0 when the
// stages ended normally, 1 when an error left them (as a run does).
#include "platform/Clock.hpp"
#include "shell/Config.hpp"
#include "shell/FrontEnd.hpp"
#include "shell/TMainW.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: ftp_stage_child HOME DATABASE\n");
        return 2;
    }
    const std::filesystem::path home = argv[1];
    const std::string database = argv[2];
    linkhub::RecordingClock clock;
    linkhub::NullFrontEnd ui;
    linkhub::TMainW w(home, linkhub::Config::Load(home / "linkhub.conf"), clock, ui);
    w.databaseName = database;
    w.uploadPath = (home / (database + ".r")).string();
    int status = 0;
    try {
        w.CheckInternet();
        if (w.remoteState == linkhub::kRemoteNoArchive)
            w.UploadArchive();
    } catch (const std::exception& e) {
        w.Memo1.Add(std::string("run error: ") + e.what());
        status = 1;
    }
    for (const auto& line : w.Memo1.Lines())
        std::printf("%s\n", line.c_str());
    std::printf("remoteState=%d uploadResult=%d\n", w.remoteState, w.uploadResult);
    return status;
}
