// Uploads one file with the agent's FTP client and prints bytes and seconds:
//   bench_upload HOST PORT USER REMOTE_PATH LOCAL_FILE   (password in LINKHUB_FTP_PASSWORD)
#include "transfer/FtpClient.hpp"

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr,
                     "usage: bench_upload HOST PORT USER REMOTE_PATH LOCAL_FILE (password in LINKHUB_FTP_PASSWORD)\n");
        return 2;
    }
    linkhub::FtpConfig c;
    c.host = argv[1];
    c.port = std::atoi(argv[2]);
    c.user = argv[3];
    const char* pw = std::getenv("LINKHUB_FTP_PASSWORD");
    c.password = pw ? pw : "";
    c.tls = linkhub::TlsMode::Off;
    try {
        linkhub::transfer::FtpClient ftp(c);
        // Timed like `curl -w %{time_total}`: connect, log in, transfer.
        const auto start = std::chrono::steady_clock::now();
        ftp.Connect();
        ftp.Upload(argv[5], argv[4], 0);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ftp.Quit();
        std::printf("%ju %.3f\n", static_cast<std::uintmax_t>(std::filesystem::file_size(argv[5])), s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_upload: %s\n", e.what());
        return 1;
    }
    return 0;
}
