/*
 * Runs a real FTP server (pyftpdlib, vsftpd or proftpd) as a child process for one test, serving a
 * tree inside the object's own temporary directory. The constructor lays out the directories,
 * hands them to the server uid for vsftpd and proftpd, then calls Start. Start builds the
 * launcher's arguments, forks it into a process group of its own and reads the port (and, with
 * TLS, the CA file path) from its stdout. Stop, Kill, Restart and the destructor all end that
 * group through pid_, which Stop resets to -1 so that a second stop does nothing.
 */
#include "support/FtpServers.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace linkhub::test {

namespace fs = std::filesystem;

namespace {
constexpr uid_t kServerUid = 65534; // the vsftpd and proftpd launchers map the user to this uid

// Gives the path kServerUid as both owner and group, so the uid doubles as the gid; any failure
// becomes an exception carrying errno's text.
void Chown(const fs::path& p, uid_t uid)
{
    if (::chown(p.c_str(), uid, uid) != 0)
        throw std::runtime_error("chown " + p.string() + ": " + std::strerror(errno));
}
} // namespace

FtpServer::FtpServer(Options options) : options_(std::move(options))
{
    // home_ differs from root_ only for an unchrooted pyftpdlib, where the emulated home lies two
    // levels below the served root.
    root_ = dir_ / "root";
    // An unchrooted server reports the home directory as it is; pyftpdlib
    // emulates one below its root.
    if (options_.chroot)
        home_ = root_;
    else if (options_.kind == Kind::Pyftpdlib)
        home_ = root_ / "home" / "orvoshop";
    else
        home_ = root_;
    // Creating CustomerDir also creates root_ and home_ on the way; Start passes the state
    // directory to the vsftpd and proftpd launchers.
    fs::create_directories(CustomerDir());
    fs::create_directories(dir_ / "state");
    if (options_.tls && options_.kind == Kind::Pyftpdlib)
        throw std::logic_error("the pyftpdlib peer offers no TLS (curl's TLS data connection fails with it)");
    if (options_.kind != Kind::Pyftpdlib) {
        // vsftpd and proftpd enter the home directory as the user: every step must be open to it.
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        // The hand-over happens before Start, so the server's user already owns the whole tree it
        // serves; root_ is chowned on its own because the iterator yields only what lies below it.
        for (const auto& entry : fs::recursive_directory_iterator(root_))
            Chown(entry.path(), kServerUid);
        Chown(root_, kServerUid);
    }
    Start();
}

// The destructor stops with SIGTERM, which gives the launcher about five seconds before Stop
// escalates to SIGKILL.
FtpServer::~FtpServer() { Stop(SIGTERM); }

const char* FtpServer::Name(Kind kind)
{
    switch (kind) {
    case Kind::Pyftpdlib: return "pyftpdlib";
    case Kind::Vsftpd: return "vsftpd";
    case Kind::Proftpd: return "proftpd";
    }
    // Reached only for a value outside the three enumerators.
    return "?";
}

std::string FtpServer::LoginDir() const
{
    if (options_.chroot)
        return "/";
    // Mirrors the constructor's choice of home_, but as the server reports it: without chroot,
    // vsftpd and proftpd show the real local path of root_, and pyftpdlib shows its emulated home.
    return options_.kind == Kind::Pyftpdlib ? "/home/orvoshop" : root_.string();
}

fs::path FtpServer::CustomerDir() const { return home_ / "public_html" / "cust" / "videruve"; }

void FtpServer::PutFile(const std::string& name, const std::string& content) const
{
    WriteFile(CustomerDir() / name, content);
    // vsftpd and proftpd files get the same owner as the tree the constructor handed over.
    if (options_.kind != Kind::Pyftpdlib)
        Chown(CustomerDir() / name, kServerUid);
}

FtpConfig FtpServer::Settings() const
{
    FtpConfig c;
    c.host = Host();
    c.port = port_;
    c.user = User();
    c.password = Password();
    // An empty caFile_ means Start read no CA file because TLS is off, so the client only tries
    // TLS; with a CA file the client must use TLS and trust that file.
    c.tls = caFile_.empty() ? TlsMode::Try : TlsMode::Require;
    c.caFile = caFile_;
    c.connectTimeout = 5;
    c.replyTimeout = 5;
    c.stallTimeout = 5;
    return c;
}

void FtpServer::Restart(std::vector<std::string> faults)
{
    // The files under dir_ stay in place across the stop, and only the faults change; Start reads
    // a new port, so Settings must be taken again.
    Stop(SIGTERM);
    options_.faults = std::move(faults);
    Start();
}

void FtpServer::Kill()
{
    // Only vsftpd is hunted down through /proc; the other kinds rely on the group kill in Stop.
    if (options_.kind == Kind::Vsftpd && pid_ > 0) {
        // Straight to every process that runs this run's configuration; the
        // launcher would do the same, but only after its shell notices.
        const std::string conf = (dir_ / "state" / "vsftpd.conf").string();
        for (const auto& proc : fs::directory_iterator("/proc")) {
            const std::string name = proc.path().filename().string();
            // Skips /proc entries that are not process ids, such as "self".
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::string cmdline;
            try {
                // A process that exits during the scan leaves an unreadable cmdline and is
                // skipped.
                cmdline = ReadFile(proc.path() / "cmdline");
            } catch (const std::exception&) {
                continue;
            }
            const auto nul = cmdline.find('\0');
            // cmdline holds argv separated by NULs; the match needs everything after argv[0] to be
            // exactly the config path. For example, "vsftpd\0<dir>/state/vsftpd.conf\0" matches.
            if (nul != std::string::npos && cmdline.compare(nul + 1, std::string::npos, conf + '\0') == 0)
                ::kill(std::stoi(name), SIGKILL);
        }
    }
    // Then the launcher's group is killed and reaped, and pid_ is cleared.
    Stop(SIGKILL);
}

void FtpServer::Start()
{
    std::vector<std::string> argv;
    const fs::path servers = SourceDir() / "tests" / "servers";
    if (options_.kind == Kind::Pyftpdlib) {
        argv = {"/usr/bin/python3", (servers / "ftpd.py").string(),
                "--user",           User(),
                "--password",       Password(),
                "--root",           root_.string()};
        if (!options_.chroot)
            argv.insert(argv.end(), {"--home", LoginDir()});
        // The faults go last, passed straight through to ftpd.py as extra arguments.
        argv.insert(argv.end(), options_.faults.begin(), options_.faults.end());
    } else {
        // Only pyftpdlib takes faults; for the other kinds a non-empty list throws before anything
        // is launched.
        if (!options_.faults.empty())
            throw std::logic_error(std::string(Name()) + " takes no faults");
        argv = {(servers / Name()).string(),
                "--user",
                User(),
                "--password",
                Password(),
                "--root",
                root_.string(),
                "--state",
                (dir_ / "state").string()};
        if (options_.tls)
            argv.push_back("--tls");
        if (!options_.chroot)
            argv.push_back("--no-chroot");
    }
    int out[2];
    // O_CLOEXEC keeps the pipe from reaching the server past exec; the dup2 onto fd 1 below makes
    // a copy without the flag, so only that copy survives.
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const std::string log = (dir_ / "server.log").string();
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    // In the child, stdout goes to the pipe for the port line, stderr is appended to server.log
    // (kept across restarts and quoted if the start fails), and stdin reads /dev/null.
    if (pid == 0) {
        ::setpgid(0, 0); // one group: Stop reaches every process of the server
        ::dup2(out[1], 1);
        const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (err >= 0)
            ::dup2(err, 2);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0)
            ::dup2(null, 0);
        // execv does no PATH search, so argv[0] is always an absolute path: python3 or the
        // launcher script. If execv fails, the child exits with 127 and the parent never sees a
        // port line.
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(out[1]);
    // The process group has been set from both sides, so a kill of -pid reaches the server
    // whichever process ran first. The parent's write end is closed, so read returns 0 once the
    // server exits.
    pid_ = pid;
    // The first line is the port; with TLS the second is the CA file.
    std::string text;
    // Newlines are counted, not parsed, until enough have arrived; each poll waits 200 ms so that
    // the 30 s deadline is checked regularly.
    const std::size_t linesWanted = options_.tls ? 2 : 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto lines = [&] { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); };
    while (lines() < linesWanted && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) {
            char buf[512];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            // A result of 0 is end of file: the server exited before printing all its lines, so
            // waiting longer is pointless.
            if (n <= 0)
                break;
            text.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(out[0]);
    // On a failed start, whatever is left of the group is killed, and the exception carries the
    // server's log.
    if (lines() < linesWanted) {
        Stop(SIGKILL);
        throw std::runtime_error(std::string(Name()) + " did not start; its log: " + ReadFile(log));
    }
    const auto nl = text.find('\n');
    // For example, with text "2121\n<dir>/ca.pem\n", nl is 4, port_ becomes 2121, and the CA path
    // is the text between the first and second newlines.
    port_ = std::stoi(text.substr(0, nl));
    if (options_.tls)
        caFile_ = text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
}

void FtpServer::Stop(int signal)
{
    // pid_ is -1 before the first start and after each stop, so repeated stops return here.
    if (pid_ <= 0)
        return;
    // The vsftpd launcher must see the signal to reach sessions outside its
    // process group; it kills them at once whatever it gets.
    ::kill(options_.kind == Kind::Vsftpd ? pid_ : -pid_, options_.kind == Kind::Vsftpd ? SIGTERM : signal);
    int status = 0;
    // Up to 100 polls 50 ms apart, about five seconds in all, wait for the launcher to exit; once
    // it has, a group SIGKILL sweeps up whatever it left. Otherwise the group gets SIGKILL and a
    // blocking wait reaps the launcher.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            ::kill(-pid_, SIGKILL); // session processes the launcher left behind
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

} // namespace linkhub::test
