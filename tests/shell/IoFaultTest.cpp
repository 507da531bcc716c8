// Every file the agent writes, written by a child whose file size limit makes
// a write fail part-way (EFBIG, as on a full disk), at every point: the
// writer reports it clearly, the previous file stays whole, and no temporary
// file is left behind.
#include "platform/AtomicFile.hpp"
#include "shell/Model.hpp"
#include "store/Packet.hpp"
#include "store/PacketJson.hpp"
#include "support/TestSupport.hpp"
#include "transfer/PartOrigin.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace linkhub {
namespace {

namespace fs = std::filesystem;

// Child's result: ok only when it exited normally with status 0; message is the what() of the
// std::exception the write threw, sent through a pipe, and empty otherwise.
struct Outcome {
    bool ok = false;
    std::string message; // the error the writer gave
};

// Runs `write` in a child whose files may not grow past `limit` bytes.
Outcome WithFileSizeLimit(rlim_t limit, const std::function<void()>& write)
{
    // Made before fork so both processes hold it: the child writes its error text to pipeFds[1],
    // the parent reads pipeFds[0].
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        std::signal(SIGXFSZ, SIG_IGN); // the write fails with EFBIG instead
        // Soft and hard limit both equal limit, so the child cannot raise it; with limit 0 the
        // first byte written to any file fails.
        const rlimit l{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &l);
        // Only std::exception is caught; anything else ends the child through std::terminate,
        // giving ok false and an empty message.
        std::string message;
        try {
            // _exit ends the child without unwinding or exit handlers, so its copies of the
            // parent's TempDir objects never delete directories the parent still checks.
            write();
            ::_exit(0);
        } catch (const std::exception& e) {
            message = e.what();
        }
        (void)!::write(pipeFds[1], message.data(), message.size());
        ::_exit(1);
    }
    ::close(pipeFds[1]);
    Outcome o;
    char buf[4096];
    ssize_t n;
    // End of file comes once no process holds the write end: the parent closed its copy just
    // above, and the child's closes when it exits.
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0)
        o.message.append(buf, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    o.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return o;
}

// Sorted direct entries, so comparing them with a one-name vector shows that no temporary or other
// file was left.
std::vector<std::string> Names(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A 40-wide string column and an Int32 column, one record per row ("row i", i); more rows give a
// larger file, so 3 and 60 rows differ.
store::Packet SomePacket(int rows)
{
    store::Packet p;
    p.fields.push_back({"name", store::FieldKind::String, 40, 0, 0, {}});
    p.fields.push_back({"amount", store::FieldKind::Int32, 0, 0, 0, {}});
    for (int i = 0; i < rows; ++i)
        p.records.push_back({0, {std::string("row ") + std::to_string(i), std::int64_t{i}}});
    return p;
}

TEST(IoFaults, AFailedWriteAtAnyPointKeepsThePreviousFileAndLeavesNoTemporary)
{
    struct Writer {
        const char* what;
        const char* file;
        std::function<void(const fs::path&)> writeOld, writeNew;
    };
    // Captured by reference by the writeNew lambdas below, so they must outlive writers.
    TextLines zfilnm, apptr;
    zfilnm.Add("sales_2026_12_13_0830");
    apptr.Add("open");
    const Writer writers[] = {
        {"dataset writer", "gnledger.cds", [](const fs::path& f) { store::WritePacket(f, SomePacket(3)); },
         [](const fs::path& f) { store::WritePacket(f, SomePacket(60)); }},
        {"zfilnm.txt", "zfilnm.txt", [](const fs::path& f) { test::WriteFile(f, "old_name\r\n"); },
         [&](const fs::path& f) { zfilnm.SaveToFile(f); }},
        {"apptr.txt", "apptr.txt", [](const fs::path& f) { test::WriteFile(f, "close\r\n"); },
         [&](const fs::path& f) { apptr.SaveToFile(f); }},
        {"upload.state", "upload.state",
         [](const fs::path& f) { transfer::RecordPartOrigin(f.string(), "1:00000000000000aa"); },
         [](const fs::path& f) { transfer::RecordPartOrigin(f.string(), "123456:0123456789abcdef"); }},
    };
    for (const Writer& w : writers) {
        test::TempDir dir;
        const fs::path target = dir / w.file;
        w.writeOld(target);
        const std::string before = test::ReadFile(target);
        // What the writer writes when nothing fails.
        test::TempDir probe;
        // Written elsewhere without a limit: after is the full new content, and its size bounds
        // the limits tried.
        w.writeNew(probe / w.file);
        const std::string after = test::ReadFile(probe / w.file);
        ASSERT_NE(before, after) << w.what;
        // The step 1 + size / 64 keeps each writer to about 64 runs: for a 1000-byte file the step
        // is 16 and the limits are 0, 16, …, 992, 63 runs, all below the new size and so all
        // expected to fail.
        for (rlim_t limit = 0; limit < after.size(); limit += 1 + after.size() / 64) {
            const Outcome o = WithFileSizeLimit(limit, [&] { w.writeNew(target); });
            ASSERT_FALSE(o.ok) << w.what << " at " << limit << " bytes: a write past the limit passed";
            EXPECT_NE(o.message.find(target.string()), std::string::npos) << w.what << ": " << o.message;
            EXPECT_NE(o.message.find(std::strerror(EFBIG)), std::string::npos) << w.what << ": " << o.message;
            EXPECT_EQ(test::ReadFile(target), before) << w.what << " at " << limit;
            // Only the target remains: the failed write left no temporary beside it.
            EXPECT_EQ(Names(dir.path()), std::vector<std::string>{w.file}) << w.what << " at " << limit;
        }
        // A limit of exactly the new size must suffice, so the writer writes no file larger than
        // its final content.
        EXPECT_TRUE(WithFileSizeLimit(after.size(), [&] { w.writeNew(target); }).ok) << w.what;
        EXPECT_EQ(test::ReadFile(target), after) << w.what;
        EXPECT_EQ(Names(dir.path()), std::vector<std::string>{w.file}) << w.what;
    }
}

TEST(IoFaults, TheArchiverKeepsThePreviousArchiveWhenAWriteFails)
{
    test::TempDir dir;
    std::string noise(20000, '\0');
    // Fixed seed, so the bytes are the same on each run; each step's top byte fills one char.
    unsigned x = 7;
    for (auto& c : noise)
        c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24); // does not compress
    test::WriteFile(dir / "a.cds", noise);
    test::WriteFile(dir / "b.cds", "bbbbbbbbbb");
    // The archive has its own subdirectory, so Names sees only the archive and whatever the
    // archiver leaves beside it.
    const fs::path archive = dir / "out" / "sales.r";
    fs::create_directories(archive.parent_path());
    test::WriteFile(archive, "the previous archive");
    const std::string pack = (test::BuildDir() / "linkhub-pack").string();
    // The "sh" after the script becomes $0, so "$@" starts at prlimit; exec keeps the ignored
    // SIGXFSZ for prlimit and the archiver.
    for (const char* limit : {"0", "100", "1000", "5000"}) {
        // SIGXFSZ ignored (kept across exec): the write fails with EFBIG.
        const test::RunResult r = test::Run({"sh", "-c", "trap '' XFSZ; exec \"$@\"", "sh", "prlimit",
                                             std::string("--fsize=") + limit, pack, "a", "-pio-fault-pw",
                                             archive.string(), (dir / "*.cds").string()});
        EXPECT_EQ(r.status, 1) << limit << ": " << r.out << r.err;
        EXPECT_NE(r.err.find(std::strerror(EFBIG)), std::string::npos) << limit << ": " << r.err;
        EXPECT_NE(r.err.find("no archive written"), std::string::npos) << limit << ": " << r.err;
        EXPECT_EQ(test::ReadFile(archive), "the previous archive") << limit;
        EXPECT_EQ(Names(archive.parent_path()), std::vector<std::string>{"sales.r"}) << limit;
        // The -p password must not be echoed in the error output.
        EXPECT_EQ(r.err.find("io-fault-pw"), std::string::npos) << r.err;
    }
}

// The unsigned char cast keeps std::tolower defined for bytes above 127; used to match strerror
// text regardless of case.
std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(IoFaults, TheNthWriteFsyncOrRenameFailingKeepsThePreviousFileAndSaysWhy)
{
    // Each writer runs as its own program with the fault shim preloaded; the
    // N-th call of one kind fails, for N = 1, 2, ... until a run makes no
    // such call past N. After each run the file is the previous one (and
    // the error names it and the cause) or the whole new one, and nothing
    // else is in its directory.
    const fs::path build = test::BuildDir();
    // Runs one of the agent's writers, picked by a kind name, on the path given after it.
    const std::string writer = (build / "io_fault_writer").string();
    test::TempDir inputs;
    test::WriteFile(inputs / "spec.json", store::PacketToJson(SomePacket(2000)));
    fs::create_directories(inputs / "set");
    // 300,000 noise bytes and 50,000 repeated bytes are the inputs linkhub-pack archives.
    std::string noise(300000, '\0');
    unsigned x = 11;
    for (auto& c : noise)
        c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    test::WriteFile(inputs / "set" / "a.cds", noise);
    test::WriteFile(inputs / "set" / "b.cds", std::string(50000, 'b'));

    struct Writer {
        const char* what;
        const char* file;
        std::function<void(const fs::path&)> writeOld;
        std::function<std::vector<std::string>(const fs::path&)> command;
        bool throws;           // false: reports on standard error and carries on
        bool namesFile = true; // the message names the file (linkhub-pack's says "no archive written")
    };
    // text gives a writeOld that lays down fixed content; own gives the io_fault_writer command
    // for a kind and a target, holding writer by reference.
    const auto text = [](const char* content) { return [content](const fs::path& f) { test::WriteFile(f, content); }; };
    const auto own = [&](const char* kind) {
        return [&writer, kind](const fs::path& f) { return std::vector<std::string>{writer, kind, f.string()}; };
    };
    // Six writers exit non-zero when a fault keeps the old file; the TLS memory reports and exits
    // 0, and linkhub-pack says "no archive written" instead of naming the path.
    const Writer writers[] = {
        {"export (streaming dataset writer)", "gnledger.cds",
         [](const fs::path& f) { store::WritePacket(f, SomePacket(3)); }, own("export"), true},
        {"linkhub-cds make", "items.cds", [](const fs::path& f) { store::WritePacket(f, SomePacket(3)); },
         [&](const fs::path& f) {
             return std::vector<std::string>{(build / "linkhub-cds").string(), "make", (inputs / "spec.json").string(),
                                             f.string()};
         },
         true},
        {"linkhub-pack", "sales.r", text("the previous archive"),
         [&](const fs::path& f) {
             return std::vector<std::string>{(build / "linkhub-pack").string(), "a", "-pio-fault-pw", f.string(),
                                             (inputs / "set" / "*.cds").string()};
         },
         true, false},
        {"zfilnm.txt", "zfilnm.txt", text("old_name\r\n"), own("zfilnm"), true},
        {"apptr.txt", "apptr.txt", text("close\r\n"), own("apptr"), true},
        {"linkhub.state", "linkhub.state", text("{\"outcome\": \"failed\"}\n"), own("state"), true},
        {"TLS memory", "ftp-tls-servers", text("other.example.test:21\n"), own("tls"), false},
    };
    struct Fault {
        const char* call;
        int code;
    };
    const Fault faults[] = {{"write", ENOSPC}, {"fsync", EIO}, {"rename", EACCES}};
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    // Existing options are kept, joined by a colon only if there were some: empty gives
    // "ASAN_OPTIONS=verify_asan_link_order=0". The option stops AddressSanitizer from refusing to
    // start when the preloaded shim comes before its runtime.
    asan = "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    for (const Writer& w : writers) {
        for (const Fault& f : faults) {
            test::TempDir dir;
            const fs::path target = dir / w.file;
            // The shim creates this file when its fault fires; it sits under inputs, so Names(dir)
            // never sees it.
            const fs::path report = inputs / "fired";
            bool fired = true;
            int n = 1;
            // Fails call N for N = 1, 2, …, stopping after the first run whose fault did not fire,
            // since that run made fewer than N such calls, or after 400 runs.
            for (; fired && n <= 400; ++n) {
                w.writeOld(target);
                const std::string before = test::ReadFile(target);
                // Removed first, so its presence afterwards means this run's fault fired.
                fs::remove(report);
                const std::string label = std::string(w.what) + ", " + f.call + " #" + std::to_string(n);
                // LINKHUB_IO_FAULT joins call, N and errno with colons; for example, fsync, 3 and
                // EIO's number fail the third fsync.
                const test::RunResult r = test::Run(w.command(target),
                                                    {"LD_PRELOAD=" + (build / "liblinkhub_io_fault.so").string(),
                                                     std::string("LINKHUB_IO_FAULT=") + f.call + ":" +
                                                         std::to_string(n) + ":" + std::to_string(f.code),
                                                     "LINKHUB_IO_FAULT_REPORT=" + report.string(), asan});
                fired = fs::exists(report);
                EXPECT_EQ(Names(dir.path()), std::vector<std::string>{w.file}) << label << ": " << r.err;
                const std::string now = test::ReadFile(target);
                EXPECT_EQ(r.err.find("io-fault-pw"), std::string::npos) << label << ": " << r.err;
                // Old file kept: a fault must have fired and the exit status must match throws.
                // The error must name the file, or say "no archive written", and carry the errno's
                // text, compared in lower case.
                if (now == before) {
                    EXPECT_TRUE(fired) << label << ": nothing failed, yet the file was not replaced: " << r.err;
                    EXPECT_EQ(r.status != 0, w.throws) << label << ": " << r.err;
                    EXPECT_NE(r.err.find(w.namesFile ? target.string() : "no archive written"), std::string::npos)
                        << label << ": " << r.err;
                    EXPECT_NE(Lower(r.err).find(Lower(std::strerror(f.code))), std::string::npos)
                        << label << ": " << r.err;
                } else {
                    // Replaced: only by a run that ended well, with the whole new file.
                    EXPECT_EQ(r.status, 0) << label << ": " << r.err;
                    // The archive is not compared byte by byte; instead 7z t must open and test it
                    // with the password.
                    if (w.throws && w.file == std::string("sales.r")) {
                        const test::RunResult t = test::Run({"7z", "t", "-pio-fault-pw", target.string()});
                        EXPECT_EQ(t.status, 0) << label << ": " << t.out << t.err;
                    } else if (w.file == std::string("ftp-tls-servers")) {
                        EXPECT_EQ(now, before + "ftp.example.test:2121\n") << label;
                    } else {
                        // Run again without the shim: the faulted run must have written the same
                        // bytes.
                        test::TempDir probe;
                        ASSERT_EQ(test::Run(w.command(probe / w.file)).status, 0) << label;
                        EXPECT_EQ(now, test::ReadFile(probe / w.file)) << label;
                    }
                }
                // Stops at the first failure for this writer and fault rather than repeating it
                // for each further N.
                if (::testing::Test::HasFailure())
                    break;
            }
            ASSERT_FALSE(fired) << w.what << ", " << f.call << ": still failing after " << n - 1 << " runs";
        }
    }
}

} // namespace
} // namespace linkhub
