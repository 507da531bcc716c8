#include "platform/CoreDumps.hpp"
#include "platform/Paths.hpp"
#include "platform/ProgramInput.hpp"
#include "platform/System.hpp"
#include "shell/App.hpp"
#include "platform/Clock.hpp"
#include "shell/RunRecord.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const kUsage =
    "Usage: linkhub [OPTION]...\n"
    "Resident backup agent of a Tessera Accounting System branch: counts down, then\n"
    "uploads the waiting archive to the vendor's FTP server, or builds the next one\n"
    "(stages the working directory, exports gnledger and items, starts the archiver).\n"
    "\n"
    "  --home DIR        the agent's directory (default: the executable's directory);\n"
    "                    holds linkhub.conf, client/LocalUp.Dat, client/SyncData.Dat\n"
    "  --headless        no window: log lines on standard output (chosen\n"
    "                    automatically when there is no display)\n"
    "  --run-once        one backup run now, print the log, then exit\n"
    "                    (0: the run ended normally, 1: an error left it)\n"
    "  --time-scale F    scale every wait and the countdown tick by F (F > 0;\n"
    "                    0.01 makes a 5-minute countdown last 1.5 s)\n"
    "  --config FILE     read the settings from FILE instead of linkhub.conf in\n"
    "                    the agent's directory\n"
    "  --log-file FILE   also append every log line, time-stamped, to FILE\n"
    "                    (rotated at [log] max_kb, 5 files kept)\n"
    "  --status [--text] print the recorded state of the last run (JSON, or a few\n"
    "                    lines with --text) and exit: 0 ok, 1 warning, 2 failing,\n"
    "                    3 no state yet; takes no lock\n"
    "  --help            this text\n"
    "  --version         the version\n"
    "\n"
    "Exit status: 0 normal end, 1 an error left a run, 2 bad command line,\n"
    "3 another copy already runs in this session or on this agent directory\n"
    "(--status: see above).\n";

bool HaveDisplay()
{
#ifdef _WIN32
    // Windows always has a display; what the window needs is the task bar's
    // notification area, absent in a service's or a bare console's session.
    return linkhub::HaveDesktopShell();
#else
    const auto d = linkhub::EnvironmentVariable("DISPLAY");
    const auto w = linkhub::EnvironmentVariable("WAYLAND_DISPLAY");
    return (d && !d->empty()) || (w && !w->empty());
#endif
}

int Usage(const std::string& problem)
{
    std::fprintf(stderr, "linkhub: %s\nTry 'linkhub --help'.\n", problem.c_str());
    return linkhub::kExitUsage;
}

} // namespace

int main(int argc, char** argv)
{
    linkhub::DisableCoreDumps();
    linkhub::Options options;
    bool homeGiven = false;
    bool status = false;
    bool statusText = false;
    // Folders and files are named in UTF-8 from here on, whatever the system's code page.
    const std::vector<std::string> args = linkhub::ProgramArguments(argc, argv);
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= args.size())
                return nullptr;
            (void)name;
            return args[++i].c_str();
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("linkhub %s\n", LINKHUB_VERSION);
            return 0;
        } else if (a == "--headless") {
            options.headless = true;
        } else if (a == "--run-once") {
            options.runOnce = true;
        } else if (a == "--home") {
            const char* v = value("--home");
            if (!v || !*v)
                return Usage("--home needs a directory");
            options.home = linkhub::PathFromUtf8(v);
            homeGiven = true;
        } else if (a == "--status") {
            status = true;
        } else if (a == "--text") {
            statusText = true;
        } else if (a == "--config") {
            const char* v = value("--config");
            if (!v || !*v)
                return Usage("--config needs a file");
            options.configFile = linkhub::PathFromUtf8(v);
        } else if (a == "--log-file") {
            const char* v = value("--log-file");
            if (!v || !*v)
                return Usage("--log-file needs a file");
            options.logFile = linkhub::PathFromUtf8(v);
        } else if (a == "--time-scale") {
            const char* v = value("--time-scale");
            char* end = nullptr;
            const double f = v ? std::strtod(v, &end) : 0;
            if (!v || end == v || *end != '\0' || !(f > 0) || f > 1000)
                return Usage("--time-scale needs a number above 0 (at most 1000)");
            options.timeScale = f;
        } else {
            return Usage("unknown option '" + a + "'");
        }
    }
    if (!homeGiven)
        options.home = linkhub::ExecutableDir();
    std::error_code ec;
    if (!std::filesystem::is_directory(options.home, ec))
        return Usage("the home directory " + linkhub::Utf8FromPath(options.home) + " does not exist");
    options.home = std::filesystem::absolute(options.home, ec).lexically_normal();
    if (const std::string h = linkhub::Utf8FromPath(options.home); h.size() > 1 && h.back() == '/')
        options.home = options.home.parent_path();

    if (statusText && !status)
        return Usage("--text goes with --status");
    std::error_code cec;
    if (!options.configFile.empty()) {
        if (!std::filesystem::is_regular_file(options.configFile, cec))
            return Usage("the settings file " + linkhub::Utf8FromPath(options.configFile) + " does not exist");
        options.configFile = std::filesystem::absolute(options.configFile, cec);
    }
    if (!options.logFile.empty())
        options.logFile = std::filesystem::absolute(options.logFile, cec);
    if (status) {
        const auto conf = options.configFile.empty() ? options.home / "linkhub.conf" : options.configFile;
        linkhub::RealClock clock;
        return linkhub::PrintStatus(options.home, conf, statusText, clock.NowSeconds());
    }

    if (options.runOnce || options.headless || !HaveDisplay())
        return linkhub::RunHeadless(options);
    return linkhub::RunGui(options, argc, argv);
}
