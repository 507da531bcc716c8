// One export run of the agent's own ExportDatabase (kind 2, MySQL) against the
// server named on the command line; prints rows and wall time of the run.
// The closing 3000 ms pause goes to a recording clock, so it is not counted.
//
//   export_bench HOST PORT USER DATABASE WORKDIR [ODBC_DRIVER]   (password in LINKHUB_BENCH_PASSWORD)
// With ODBC_DRIVER the run is of kind 1 (the Oracle path) through that ODBC
// driver, as user DATABASE (the server needs such a user).
#include "store/Packet.hpp"
#include "shell/TMainW.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv)
{
    using namespace linkhub;
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: export_bench HOST PORT USER DATABASE WORKDIR [ODBC_DRIVER]\n");
        return 2;
    }
    const char* password = std::getenv("LINKHUB_BENCH_PASSWORD");
    Config config;
    config.mysql.host = argv[1];
    config.mysql.port = std::atoi(argv[2]);
    config.mysql.user = argv[3];
    if (password)
        config.mysql.password = config.oracle.password = password;
    if (argc == 7)
        config.oracle.connection = std::string("Driver=") + argv[6] + ";SERVER=" + argv[1] + ";PORT=" + argv[2] +
                                   ";DATABASE=" + argv[4] + ";CHARSET=cp1256;NO_CACHE=1";
    RecordingClock clock;
    NullFrontEnd ui;
    TMainW w(argv[5], config, clock, ui);
    w.dbKind = argc == 7 ? 1 : 2;
    w.databaseName = argv[4];
    w.workDir = argv[5];
    std::filesystem::create_directories(w.workDir + "/backup");
    try {
        auto start = std::chrono::steady_clock::now();
        w.ExportDatabase();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (const char* table : {"gnledger", "items"}) {
            std::filesystem::path f = w.workDir + "/backup/" + table + ".cds";
            std::printf("%s: %llu bytes\n", table,
                        std::filesystem::exists(f) ? static_cast<unsigned long long>(std::filesystem::file_size(f))
                                                   : 0ULL);
        }
        std::printf("seconds %.3f\n", seconds);
        for (const auto& line : w.Memo1.Lines())
            std::printf("log: %s\n", line.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "export failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
