// linkhub-pack: the archiver the agent starts after an export.
//
//   linkhub-pack a [-m bzip2|deflate] [-mtTHREADS] -pPASSWORD ARCHIVE PATTERN...
//   linkhub-pack a [-m bzip2|deflate] [-mtTHREADS] -p ARCHIVE PATTERN...   (password in LINKHUB_ARCHIVE_PASSWORD)
//
// Writes a ZIP archive with AES-256 encryption. The agent does not wait for
// it and takes any file at ARCHIVE for a finished archive (it uploads it and
// then deletes the sources), so the archive is built in an unnamed file in the
// archive's directory and only gets the name ARCHIVE once complete and on disk.
#include "ParallelDeflate.hpp"
#include "Wildcard.hpp"
#include "ZipWriter.hpp"
#include "platform/ProgramInput.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using linkhub::pack::PackError;

// The archive was written, but files the patterns named were left out.
constexpr int kExitLeftOut = 3;

const char kUsage[] =
    "usage: linkhub-pack a [-m METHOD] [-mtTHREADS] -pPASSWORD ARCHIVE PATTERN...\n"
    "       linkhub-pack a [-m METHOD] [-mtTHREADS] -p ARCHIVE PATTERN...\n"
    "\n"
    "Writes ARCHIVE, a ZIP archive whose entries are encrypted with AES-256 under\n"
    "PASSWORD, holding every file that the PATTERNs name, each stored under its\n"
    "base name. The key comes from PASSWORD's UTF-8 bytes on every system, as\n"
    "7-Zip takes it: an archive opens with the same password everywhere.\n"
    "\n"
    "  -p alone  takes PASSWORD from the environment variable\n"
    "            LINKHUB_ARCHIVE_PASSWORD, which other users cannot read in the\n"
    "            process list as they can the command line.\n"
    "  -m METHOD  how the entries are compressed: bzip2 (the default; about a\n"
    "             quarter smaller) or deflate (for readers without bzip2).\n"
    "  -mtTHREADS  compress with THREADS threads (1 to 1024; without it, one\n"
    "           per core). The switches come in any order before ARCHIVE.\n"
    "  PATTERN  a file path whose last component may hold '*' (any characters) and\n"
    "           '?' (one character); linkhub-pack expands them itself. A wildcard\n"
    "           does not match a leading '.'. Every pattern must match a file.\n"
    "  ARCHIVE  is replaced as a whole: it always holds exactly the matched files.\n"
    "           It appears only when complete; on any failure no file is left at\n"
    "           ARCHIVE (an earlier ARCHIVE stays as it was) and no temporary file.\n"
    "\n"
    "Symbolic links are never followed: one that a PATTERN names is left out, and\n"
    "so is a file that cannot be read or that changes while it is read (its size\n"
    "or modification time differ after reading it; message on standard error for\n"
    "each). The files are opened one at a time.\n"
    "\n"
    "Exit status: 0 archive written, 1 failure (message on standard error),\n"
    "2 wrong usage, 3 archive written without some files (message on standard\n"
    "error for each).\n"
    "\n"
    "  --help     this text\n"
    "  --version  the version\n";

// The name the finished archive carries for the moment between linking it
// into the directory and renaming it to ARCHIVE; a signal then removes it.
char g_tempName[4096];
volatile sig_atomic_t g_tempNamed = 0;

extern "C" void OnSignal(int sig)
{
    if (g_tempNamed)
        ::unlink(g_tempName);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void InstallSignalHandlers()
{
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        ::sigaction(sig, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

std::string Errno(int code) { return std::strerror(code); }

std::string RandomSuffix()
{
    static std::mt19937_64 rng{std::random_device{}()};
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s;
    for (int i = 0; i < 8; ++i)
        s += digits[rng() % 36];
    return s;
}

struct ArchivePath {
    std::string dir; // with its trailing separator, or "" for the current directory
    std::string base;
    std::string full;
};

ArchivePath SplitArchivePath(const std::string& archive)
{
    ArchivePath a;
    a.full = archive;
    const std::size_t slash = linkhub::pack::LastSeparator(archive);
    a.dir = slash == std::string::npos ? std::string() : archive.substr(0, slash + 1);
    a.base = slash == std::string::npos ? archive : archive.substr(slash + 1);
    if (a.base.empty() || a.base == "." || a.base == "..")
        throw PackError("'" + archive + "' is not a file name for the archive");
    struct stat st {};
    if (::stat(archive.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw PackError("'" + archive + "' is a directory");
    return a;
}

// A file in `dir` without a name where the file system allows it, so that even
// a kill -9 leaves nothing behind; otherwise a hidden temporary name that is
// removed at once (scratch) or kept until the rename (archive).
struct WorkFile {
    int fd = -1;
    bool named = false;
    std::string path;

    ~WorkFile()
    {
        if (fd >= 0)
            ::close(fd);
        if (named) {
            g_tempNamed = 0;
            ::unlink(path.c_str());
        }
    }
};

// Holds the termination signals back while a temporary name comes into being
// or goes away, so the handler always knows exactly which name is ours.
class SignalGuard {
public:
    SignalGuard()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalGuard() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;

private:
    sigset_t old_;
};

void RegisterTemp(const std::string& path)
{
    g_tempNamed = 0;
    std::snprintf(g_tempName, sizeof g_tempName, "%s", path.c_str());
    g_tempNamed = 1;
}

void OpenWorkFile(WorkFile& f, const ArchivePath& a, bool keepName)
{
    const std::string dir = a.dir.empty() ? std::string(".") : a.dir;
    // Tests set LINKHUB_PACK_NAMED_TEMP to take the path of file systems
    // without unnamed files.
    if (!linkhub::EnvironmentVariable("LINKHUB_PACK_NAMED_TEMP")) {
        f.fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
        if (f.fd >= 0)
            return;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
            throw PackError("cannot create a file in '" + dir + "': " + Errno(errno));
    }
    SignalGuard guard;
    for (int attempt = 0; attempt < 16 && f.fd < 0; ++attempt) {
        f.path = a.dir + "." + a.base + (keepName ? ".tmp-" : ".scratch-") + RandomSuffix();
        f.fd = ::open(f.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (f.fd < 0 && errno != EEXIST)
            throw PackError("cannot create a file in '" + dir + "': " + Errno(errno));
    }
    if (f.fd < 0)
        throw PackError("cannot create a temporary file in '" + dir + "'");
    if (keepName) {
        f.named = true;
        RegisterTemp(f.path);
    } else {
        ::unlink(f.path.c_str());
    }
}

void SyncDirectory(const ArchivePath& a)
{
    const std::string dir = a.dir.empty() ? std::string(".") : a.dir;
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// Gives the complete archive its name: flush, name it (when unnamed), rename.
void Publish(WorkFile& out, const ArchivePath& a)
{
    if (::fsync(out.fd) != 0)
        throw PackError("cannot flush the archive to disk: " + Errno(errno));
    if (!out.named) {
        const std::string proc = "/proc/self/fd/" + std::to_string(out.fd);
        SignalGuard guard;
        for (int attempt = 0; attempt < 16 && !out.named; ++attempt) {
            out.path = a.dir + "." + a.base + ".tmp-" + RandomSuffix();
            if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, out.path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                out.named = true;
                RegisterTemp(out.path);
            } else if (errno != EEXIST) {
                throw PackError("cannot give the archive a name: " + Errno(errno));
            }
        }
        if (!out.named)
            throw PackError("cannot give the archive a name");
    }
    {
        SignalGuard guard;
        if (::rename(out.path.c_str(), a.full.c_str()) != 0)
            throw PackError("cannot rename the archive to '" + a.full + "': " + Errno(errno));
        g_tempNamed = 0;
        out.named = false;
    }
    SyncDirectory(a);
}

int Pack(const std::string& password, unsigned threads, const std::string& archive,
         const std::vector<std::string>& patterns, linkhub::pack::Method method)
{
    const ArchivePath a = SplitArchivePath(archive);
    std::vector<std::string> leftOut;
    const auto inputs = linkhub::pack::ExpandPatterns(patterns, archive, &leftOut);
    for (const std::string& why : leftOut)
        std::fprintf(stderr, "linkhub-pack: %s: left out of the archive\n", why.c_str());
    if (inputs.empty())
        throw PackError("nothing to pack: every file the patterns name was left out");

    WorkFile scratch;
    OpenWorkFile(scratch, a, false);
    linkhub::pack::DeflateOptions options;
    options.threads = threads;
    options.method = method;
    // Tests set LINKHUB_PACK_CHUNK (bytes) so that small files span several
    // chunks and every way a chunk can end is joined and read back.
    if (const auto chunk = linkhub::EnvironmentVariable("LINKHUB_PACK_CHUNK"); chunk && std::atol(chunk->c_str()) > 0)
        options.chunkSize = options.bzip2Piece = static_cast<std::size_t>(std::atol(chunk->c_str()));
    const std::size_t refused = leftOut.size();
    const auto entries = linkhub::pack::CompressFiles(inputs, scratch.fd, options, &leftOut);
    for (std::size_t i = refused; i < leftOut.size(); ++i)
        std::fprintf(stderr, "linkhub-pack: %s: left out of the archive\n", leftOut[i].c_str());
    if (entries.empty())
        throw PackError("nothing to pack: every file the patterns name was left out");

    WorkFile out;
    OpenWorkFile(out, a, true);
    linkhub::pack::WriteZip(out.fd, scratch.fd, entries, password);
    Publish(out, a);
    return leftOut.empty() ? 0 : kExitLeftOut;
}

} // namespace

int main(int argc, char** argv)
{
    InstallSignalHandlers();
    // UTF-8 on both systems: the password's UTF-8 bytes are the key's source,
    // as for every other program that opens these archives.
    std::vector<std::string> args = linkhub::ProgramArguments(argc, argv);
    args.erase(args.begin(), args.begin() + (args.empty() ? 0 : 1));
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!args.empty() && args[0] == "--version") {
        std::printf("linkhub-pack %s\n", LINKHUB_VERSION);
        return 0;
    }
    // Switches between the command and ARCHIVE, in any order: -m METHOD,
    // -mtTHREADS and -p[PASSWORD].
    linkhub::pack::Method method = linkhub::pack::Method::Bzip2;
    std::size_t at = 1;
    std::size_t passwordAt = 0;
    unsigned threads = 0;
    while (args.size() > 1 && args[0] == "a" && at < args.size() && args[at].size() > 1 && args[at][0] == '-') {
        if (args[at] == "-m" && at + 1 < args.size()) {
            if (args[at + 1] == "deflate") {
                method = linkhub::pack::Method::Deflate;
            } else if (args[at + 1] == "bzip2") {
                method = linkhub::pack::Method::Bzip2;
            } else {
                std::fprintf(stderr, "linkhub-pack: unknown method '%s' (bzip2 or deflate)\n", args[at + 1].c_str());
                return 2;
            }
            at += 2;
        } else if (args[at].rfind("-mt", 0) == 0 && threads == 0) {
            const std::string n = args[at].substr(3);
            const long v = n.empty() || n.find_first_not_of("0123456789") != std::string::npos || n.size() > 4
                               ? 0
                               : std::atol(n.c_str());
            if (v < 1 || v > 1024) {
                std::fprintf(stderr, "linkhub-pack: '%s': -mt takes a number of threads from 1 to 1024\n",
                             args[at].c_str());
                return 2;
            }
            threads = static_cast<unsigned>(v);
            ++at;
        } else if (args[at].rfind("-p", 0) == 0 && passwordAt == 0) {
            passwordAt = at++;
        } else {
            break;
        }
    }
    if (args.size() < at + 2 || args[0] != "a" || passwordAt == 0) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string password = args[passwordAt].substr(2);
    if (args[passwordAt] == "-p") {
        password = linkhub::EnvironmentVariable("LINKHUB_ARCHIVE_PASSWORD").value_or("");
        linkhub::RemoveEnvironmentVariable("LINKHUB_ARCHIVE_PASSWORD");
        if (password.empty()) {
            std::fputs(
                "linkhub-pack: an empty password: the archive would not be protected (-p alone takes it "
                "from LINKHUB_ARCHIVE_PASSWORD)\n",
                stderr);
            return 2;
        }
    }
    // A password on the command line: blank it there at once so that process
    // listings stop showing it (they may have seen it already; -p alone avoids that).
    if (static_cast<std::size_t>(argc) > passwordAt + 1 && std::strncmp(argv[passwordAt + 1], "-p", 2) == 0)
        std::memset(argv[passwordAt + 1] + 2, 'x', std::strlen(argv[passwordAt + 1] + 2));
    if (password.empty()) {
        std::fputs("linkhub-pack: an empty password: the archive would not be protected\n", stderr);
        return 2;
    }
    try {
        return Pack(password, threads, args[at],
                    std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end()), method);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "linkhub-pack: %s; no archive written\n", e.what());
        return 1;
    }
}
