// The agent binary as an operator starts it: headless, on a home directory.
#include "platform/CoreDumps.hpp"
#include "support/SettingsFiles.hpp"
#include "support/TestSupport.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace linkhub::test;
namespace fs = std::filesystem;

namespace {

// A running agent whose standard output is read line by line.
class Agent {
public:
    // Forks and execs the built linkhub binary with args. In the child, standard output goes to a
    // pipe and XDG_RUNTIME_DIR is set, so the agent's session is the given directory.
    Agent(const std::vector<std::string>& args, const std::string& runtimeDir)
    {
        int out[2];
        // O_CLOEXEC closes both pipe ends at exec. dup2 onto fd 1 does not copy that flag, so only
        // the agent's standard output survives into it.
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
            // argv is built in the child after fork; the strings it points into live until execv
            // replaces the process.
            std::vector<char*> argv;
            const std::string exe = (BuildDir() / "linkhub").string();
            argv.push_back(const_cast<char*>(exe.c_str()));
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent keeps only the read end; closing the write end above lets read report end of
        // file once the agent exits.
        fd_ = out[0];
    }
    ~Agent()
    {
        // Kills and reaps the child so no agent outlives its test; after an earlier Kill, pid_ is
        // -1 and this does nothing.
        Kill(SIGKILL);
        if (fd_ >= 0)
            ::close(fd_);
    }
    // The next line of output, or nullopt after `seconds`.
    std::optional<std::string> ReadLine(int seconds = 10)
    {
        // The deadline is fixed once, so partial reads that bring no newline do not extend the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            // Lines already buffered are served first, since one read can bring several.
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0)
                return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            // A poll timeout or interruption loops back to recheck the deadline rather than
            // reading.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char b[4096];
            const ssize_t n = ::read(fd_, b, sizeof b);
            // On end of file or a read error, any partial line left in buf_ without a newline is
            // never returned.
            if (n <= 0)
                return std::nullopt;
            buf_.append(b, static_cast<size_t>(n));
        }
    }
    pid_t Pid() const { return pid_; }
    // WNOHANG returns 0 while the child is alive. Once it has exited, waitpid reaps it and this
    // reports false.
    bool Running() { return pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == 0; }
    void Kill(int sig)
    {
        if (pid_ > 0) {
            ::kill(pid_, sig);
            ::waitpid(pid_, &status_, 0);
            // Cleared so the destructor never signals a pid that may since have been reused.
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int status_ = 0;
    std::string buf_;
};

} // namespace

TEST(AgentProcess, HeadlessStartPrintsTheSettingsAndGuardsItsCopy)
{
    TempDir runtime, home;
    WriteLocalUp(home.path(), "ACC", "1");
    WriteSyncData(home.path(), "1");
    const std::string H = home.path().string();

    Agent first({"--headless", "--home", H}, runtime.path());
    // The headless agent prints these lines first, in this order; each gets up to ten seconds.
    for (const std::string& expected : {std::string("ACC"), std::string("oracle"), H + "/ACCoracle",
                                        H + "/ACCoracle/backup/ACC.r", std::string("open syncdata")}) {
        EXPECT_EQ(first.ReadLine(), expected);
    }
    EXPECT_TRUE(first.Running());

    // A second copy changes nothing and says why.
    const auto before = ReadFile(home.path() / "client" / "LocalUp.Dat");
    const RunResult second = linkhub::test::Run({(BuildDir() / "linkhub").string(), "--headless", "--home", H},
                                                {"XDG_RUNTIME_DIR=" + runtime.path().string()}, 30);
    // Exit status 3 is the refusal, with nothing on standard output.
    EXPECT_EQ(second.status, 3);
    EXPECT_EQ(second.out, "");
    EXPECT_NE(second.err.find("another copy is already running"), std::string::npos) << second.err;
    EXPECT_EQ(ReadFile(home.path() / "client" / "LocalUp.Dat"), before);
    EXPECT_TRUE(first.Running());

    // After kill -9 the kernel dropped the lock: a new copy starts at once.
    first.Kill(SIGKILL);
    // A new copy on the same runtime directory and home prints its first line right after the
    // kill.
    Agent third({"--headless", "--home", H}, runtime.path());
    EXPECT_EQ(third.ReadLine(), "ACC");
}

TEST(AgentProcess, NoCoreFileCanHoldThePasswords)
{
    TempDir runtime, home;
    WriteLocalUp(home.path(), "ACC", "1");
    WriteSyncData(home.path(), "1");
    Agent agent({"--headless", "--home", home.path().string()}, runtime.path());
    ASSERT_EQ(agent.ReadLine(), "ACC");
    // Reads the running agent's own resource limits from /proc.
    const std::string limits = ReadFile("/proc/" + std::to_string(agent.Pid()) + "/limits");
    const auto row = limits.find("Max core file size");
    ASSERT_NE(row, std::string::npos) << limits;
    // The 60 characters after the row name hold the soft and hard limits as fields; "0" for both
    // means no core file can be written.
    std::istringstream fields(limits.substr(row + std::strlen("Max core file size"), 60));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "0") << limits;
    EXPECT_EQ(hard, "0") << limits;

    // Not dumpable either (the agent's own /proc files cannot tell this).
    const pid_t child = ::fork();
    // PR_GET_DUMPABLE only queries the calling process, so a child calls DisableCoreDumps itself
    // and exits 0 only if it is then reported not dumpable.
    if (child == 0) {
        linkhub::DisableCoreDumps();
        ::_exit(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 1);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(AgentProcess, RunOnceAfterRefusedSettingsExitsOne)
{
    TempDir runtime, home;
    // A name containing "../" is refused at start-up, so --run-once has no run to make and exits
    // 1.
    WriteLocalUp(home.path(), "../x", "2");
    WriteSyncData(home.path(), "1");
    const RunResult r = linkhub::test::Run({(BuildDir() / "linkhub").string(), "--run-once", "--home",
                                            home.path().string(), "--time-scale", "0.01"},
                                           {"XDG_RUNTIME_DIR=" + runtime.path().string()}, 60);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("no run: the settings were refused at start-up"), std::string::npos) << r.out;
}

TEST(AgentProcess, ASecondAgentOnTheSameDirectoryFromAnotherSessionEndsWithThree)
{
    TempDir runtime, otherRuntime, home;
    WriteLocalUp(home.path(), "ACC", "1");
    WriteSyncData(home.path(), "1");
    fs::create_directories(home.path() / "ACCoracle");
    WriteFile(home.path() / "ACCoracle" / "branch.txt", "stays");
    const std::string H = home.path().string();

    Agent first({"--headless", "--home", H}, runtime.path());
    EXPECT_EQ(first.ReadLine(), "ACC");

    // Another user's session, and cron without the session's runtime directory.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--headless", "--home", H}, std::vector<std::string>{"--run-once", "--home", H}}) {
        const auto before = ReadFile(home.path() / "ACCoracle" / "branch.txt");
        std::vector<std::string> argv = {(BuildDir() / "linkhub").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // Both a headless start and a one-off run from another runtime directory must be refused
        // with status 3, naming the directory in use.
        const RunResult second = linkhub::test::Run(argv, {"XDG_RUNTIME_DIR=" + otherRuntime.path().string()}, 30);
        EXPECT_EQ(second.status, 3) << args[0];
        EXPECT_EQ(second.out, "") << args[0];
        EXPECT_NE(second.err.find("another copy is already running on " + H), std::string::npos) << second.err;
        EXPECT_EQ(ReadFile(home.path() / "ACCoracle" / "branch.txt"), before);
        EXPECT_FALSE(fs::exists(home.path() / "ACCoracle" / "backup"));
    }
    EXPECT_TRUE(first.Running());
}

TEST(AgentProcess, CommandLine)
{
    const std::string exe = (BuildDir() / "linkhub").string();
    const RunResult help = linkhub::test::Run({exe, "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--home", "--headless", "--run-once", "--time-scale", "--version"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    // Usage errors exit 2: an unknown option, a zero time scale and a home that does not exist.
    EXPECT_EQ(linkhub::test::Run({exe, "--bogus"}).status, 2);
    EXPECT_EQ(linkhub::test::Run({exe, "--time-scale", "0"}).status, 2);
    EXPECT_EQ(linkhub::test::Run({exe, "--home", "/nonexistent/dir"}).status, 2);
    EXPECT_EQ(linkhub::test::Run({exe, "--version"}).status, 0);
}

TEST(AgentProcess, NoBuiltInSecretInAnyProgram)
{
    // The vendor's shared passwords (FTP, database, archive) are settings: they
    // live only in the example settings file, never in a program.
    const char* const secrets[] = {"tilberk4702", "604917", "70391"};
    // Counts the programs actually built, so the test cannot pass with none of them present.
    int checked = 0;
    for (const char* program : {"linkhub", "linkhub-cds", "linkhub-pack"}) {
        const fs::path file = BuildDir() / program;
        if (!fs::exists(file))
            continue;
        const std::string bytes = ReadFile(file);
        for (const char* s : secrets)
            EXPECT_EQ(bytes.find(s), std::string::npos) << s << " in " << file;
        ++checked;
    }
    EXPECT_GE(checked, 1);
    // Each value must also appear in the example settings file, which keeps this list matched to
    // values that really exist.
    const std::string example = ReadFile(SourceDir() / "packaging" / "linkhub.conf.example");
    for (const char* s : secrets)
        EXPECT_NE(example.find(s), std::string::npos) << "the example file carries " << s;
}

// Started by a service manager (NOTIFY_SOCKET, WATCHDOG_USEC): ready after
// start-up, watchdog pings from the tick, stopping on SIGTERM.
TEST(AgentProcess, ServiceManagerHearsReadyWatchdogAndStopping)
{
    TempDir runtime, home, sockDir;
    const fs::path sockPath = sockDir.path() / "notify";
    // A datagram Unix socket stands in for the service manager's notify socket.
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy is bounded one byte short, leaving sun_path's last byte as the zero from addr{}.
    std::strncpy(addr.sun_path, sockPath.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Returns "(nothing)" when a wait times out, which is what ends the drain loop below.
    auto receive = [&](int seconds) -> std::string {
        pollfd p{sock, POLLIN, 0};
        if (::poll(&p, 1, seconds * 1000) <= 0)
            return "(nothing)";
        char b[256];
        const ssize_t n = ::recv(sock, b, sizeof b, 0);
        return n > 0 ? std::string(b, static_cast<std::size_t>(n)) : "(error)";
    };

    ::setenv("NOTIFY_SOCKET", sockPath.c_str(), 1);
    ::setenv("WATCHDOG_USEC", "2000000", 1);
    // Both variables are set only around this constructor, so the forked agent inherits them but
    // later children in this test do not. WATCHDOG_USEC is two seconds, so two pings must arrive
    // within five seconds each.
    Agent agent({"--headless", "--home", home.path().string(), "--time-scale", "0.01"}, runtime.path());
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");

    EXPECT_EQ(receive(10), "READY=1");
    EXPECT_EQ(receive(5), "WATCHDOG=1");
    EXPECT_EQ(receive(5), "WATCHDOG=1");
    agent.Kill(SIGTERM);
    std::string last;
    // Drains messages until one second passes in silence; the last one received must be
    // STOPPING=1.
    for (std::string m; (m = receive(1)) != "(nothing)";)
        last = m;
    EXPECT_EQ(last, "STOPPING=1");
    ::close(sock);
}

// --config reads the settings from elsewhere; --log-file keeps time-stamped lines.
TEST(AgentProcess, ConfigFileAndLogFileOptions)
{
    TempDir runtime, home, etc;
    WriteLocalUp(home.path(), "ACC", "2");
    WriteSyncData(home.path(), "1");
    // Port 1 on loopback with a two-second connect timeout makes the connection fail quickly, so
    // the run ends in the no-connection failure.
    WriteFile(etc.path() / "linkhub.conf",
              "[ftp]\nhost = 127.0.0.1\nport = 1\npassword = x\nconnect_timeout = 2\ntls = off\n");
    const std::string exe = (BuildDir() / "linkhub").string();
    const std::string log = (etc.path() / "agent.log").string();
    const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.path().string()};
    const RunResult run = linkhub::test::Run({exe, "--run-once", "--home", home.path().string(), "--config",
                                              (etc.path() / "linkhub.conf").string(), "--log-file", log, "--time-scale",
                                              "0.01"},
                                             env, 60);
    EXPECT_EQ(run.status, 1) << "no connection: the state is failing\n" << run.err;
    // Without the settings from --config there would be no FTP host at all ("failed").
    const RunResult status = linkhub::test::Run({exe, "--status", "--text", "--home", home.path().string()}, env, 30);
    EXPECT_EQ(status.status, 2);
    EXPECT_NE(status.out.find("no connection"), std::string::npos) << status.out;

    const std::string text = ReadFile(log);
    EXPECT_NE(text.find(" check internet \n"), std::string::npos) << text;
    std::size_t lines = 0;
    // Walks the log line by line and checks that the fifth character of each is '-'.
    for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1, ++lines)
        EXPECT_EQ(text[at + 4], '-') << "a time stamp starts every line: " << text.substr(at, 40);
    // The log file says why there was no connection, as standard error does,
    // not only the verdict: one line more than the activity log.
    const std::size_t prefix = run.err.find("linkhub: FTP ");
    ASSERT_NE(prefix, std::string::npos) << run.err;
    // 9 is the length of "linkhub: ", so detail runs from "FTP " to the end of that standard-error
    // line.
    const std::string detail = run.err.substr(prefix + 9, run.err.find('\n', prefix) - prefix - 9);
    EXPECT_NE(detail.find("127.0.0.1"), std::string::npos) << detail;
    EXPECT_NE(text.find(" " + detail + "\n"), std::string::npos) << text;
    // The log file holds exactly one more line than standard output: the connection detail.
    EXPECT_EQ(lines, static_cast<std::size_t>(std::count(run.out.begin(), run.out.end(), '\n')) + 1);

    // A --config file that does not exist and --text given without --status both exit 2.
    EXPECT_EQ(linkhub::test::Run({exe, "--config", (etc.path() / "absent.conf").string(), "--status"}).status, 2);
    EXPECT_EQ(linkhub::test::Run({exe, "--text"}).status, 2);
}

// An installed system as the service's user and an operator see it: the
// settings root:GROUP 0640 as the package leaves them, the agent's directory
// the service's own. The installed root is a temporary one
// (LINKHUB_INSTALL_ROOT), the service's user is nobody.
TEST(AgentProcess, AnInstalledSystemAsTheServiceUserAndTheOperatorSeeIt)
{
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "acting as another user needs root and setpriv";
    const std::string exe = (BuildDir() / "linkhub").string();
    // The uid and gid the service runs under in this test.
    constexpr unsigned kService = 65534;
    TempDir root, runtime;
    // The temporary root must be traversable by the other users below.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    // The runtime directory belongs to the service's user, so that user can take its session lock
    // there.
    ASSERT_EQ(::chown(runtime.path().c_str(), kService, kService), 0);
    const fs::path etc = root / "etc" / "linkhub", home = root / "var" / "lib" / "linkhub";
    fs::create_directories(etc);
    fs::create_directories(home);
    // The agent directory belongs to the service's user with no access for others (0750).
    ASSERT_EQ(::chown(home.c_str(), kService, kService), 0);
    ASSERT_EQ(::chmod(home.c_str(), 0750), 0);
    const fs::path conf = etc / "linkhub.conf";
    WriteFile(conf, "[ftp]\nhost = 127.0.0.1\npassword = conf-secret-77\n");
    const std::vector<std::string> env = {"LINKHUB_INSTALL_ROOT=" + root.path().string(),
                                          "XDG_RUNTIME_DIR=" + runtime.path().string()};
    // Runs the binary with the given real uid and gid and no supplementary groups, so only that
    // uid and gid decide access.
    auto as = [&](unsigned uid, std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                   "--regid=" + std::to_string(uid), "--clear-groups", exe});
        return linkhub::test::Run(args, env, 60);
    };

    // The settings file as the service reads it.
    struct Case {
        const char* what;
        unsigned owner, group, mode;
        std::vector<std::string> said; // on standard error; empty: no word about the file
    };
    // Each case gives the settings file an owner, group and mode, plus the phrases standard error
    // must then contain.
    const Case cases[] = {
        {"the package's layout, root:linkhub 0640", 0, kService, 0640, {}},
        {"readable by every user", 0, kService, 0644, {"readable by every user", "chmod o-r " + conf.string()}},
        {"readable by another group", kService, 4243, 0640, {"readable by the group 4243", "chmod g-r"}},
        {"chmod 600 by root, as the warning used to advise",
         0,
         0,
         0600,
         {conf.string() + ": cannot be read", "root:root 0600", "runs as nobody:", "fix: chgrp "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chown(conf.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(conf.c_str(), c.mode), 0);
        const RunResult r = as(kService, {"--run-once", "--home", home.string(), "--config", conf.string()});
        // No client/LocalUp.Dat exists yet, so every case ends with a failed start-up, status 1.
        EXPECT_EQ(r.status, 1) << "no client/LocalUp.Dat: start-up fails\n" << r.err;
        if (c.said.empty()) {
            // With the package's layout, the settings file is not mentioned at all.
            EXPECT_EQ(r.err.find(conf.string()), std::string::npos) << r.err;
        }
        for (const std::string& words : c.said)
            EXPECT_NE(r.err.find(words), std::string::npos) << words << "\n" << r.err;
        // Whatever is said about the file, its password never appears.
        EXPECT_EQ(r.err.find("conf-secret-77"), std::string::npos) << r.err;
    }

    // The accounting system's file the service may not read: start-up fails naming it.
    ASSERT_EQ(::chown(conf.c_str(), 0, kService), 0);
    ASSERT_EQ(::chmod(conf.c_str(), 0640), 0);
    WriteLocalUp(home, "ACC", "2");
    WriteSyncData(home, "1");
    // The test runs as root, so this root-owned file at 0600 cannot be read by the service's user.
    ASSERT_EQ(::chmod((home / "client" / "LocalUp.Dat").c_str(), 0600), 0);
    const RunResult unreadable = as(kService, {"--run-once", "--home", home.string(), "--config", conf.string()});
    EXPECT_EQ(unreadable.status, 1) << unreadable.err;
    EXPECT_NE(unreadable.err.find((home / "client" / "LocalUp.Dat").string()), std::string::npos) << unreadable.err;
    EXPECT_NE(unreadable.err.find("Permission denied"), std::string::npos) << unreadable.err;

    // --status without --home reads the service's directory, as root and as
    // the service's user; a user who may not read it is told so, not "no run
    // recorded yet".
    for (unsigned uid : {0u, kService}) {
        // Without --home, --status reads the installed directory under LINKHUB_INSTALL_ROOT, both
        // as root and as the service's user.
        const RunResult r = as(uid, {"--status"});
        EXPECT_EQ(r.status, 2) << uid << ": the failed start-up above\n" << r.out << r.err;
        EXPECT_NE(r.out.find("\"stage\": \"start-up\""), std::string::npos) << r.out;
    }
    // Named by hand, the service's directory goes with the service's settings.
    const RunResult named = as(0, {"--status", "--home", home.string()});
    EXPECT_EQ(named.status, 2) << named.err;
    EXPECT_EQ(named.err, "") << "no word of a missing settings file";
    // 0700 shuts out any uid other than the owner, such as 4242 below.
    ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
    const RunResult stranger = as(4242, {"--status", "--text"});
    // Exit 3 with a permission message, not the message for a directory that holds no state.
    EXPECT_EQ(stranger.status, 3) << stranger.out;
    EXPECT_EQ(stranger.out.find("no run recorded yet"), std::string::npos) << stranger.out;
    EXPECT_NE(stranger.out.find((home / "linkhub.state").string() + ": cannot be read: Permission denied"),
              std::string::npos)
        << stranger.out;
    EXPECT_NE(stranger.out.find("sudo -u linkhub"), std::string::npos) << stranger.out;

    // A directory without settings names the file looked for and where the package keeps it.
    TempDir bare;
    // A bare directory has no settings file, so standard error names both the file looked for and
    // the installed one.
    const RunResult none = linkhub::test::Run({exe, "--status", "--home", bare.path().string()}, env, 30);
    EXPECT_EQ(none.status, 3);
    EXPECT_NE(none.err.find("no settings file " + (bare / "linkhub.conf").string()), std::string::npos) << none.err;
    EXPECT_NE(none.err.find("the package keeps it in " + conf.string()), std::string::npos) << none.err;
    EXPECT_NE(none.out.find(bare.path().string()), std::string::npos) << "the directory read: " << none.out;
}
