#include "platform/CoreDumps.hpp"
#include "platform/System.hpp"
#include "shell/App.hpp"
#include "platform/Clock.hpp"
#include "shell/RunRecord.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
    const char* d = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (d && *d) || (w && *w);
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
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc)
                return nullptr;
            (void)name;
            return argv[++i];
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
            options.home = v;
            homeGiven = true;
        } else if (a == "--status") {
            status = true;
        } else if (a == "--text") {
            statusText = true;
        } else if (a == "--config") {
            const char* v = value("--config");
            if (!v || !*v)
                return Usage("--config needs a file");
            options.configFile = v;
        } else if (a == "--log-file") {
            const char* v = value("--log-file");
            if (!v || !*v)
                return Usage("--log-file needs a file");
            options.logFile = v;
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
        return Usage("the home directory " + options.home.string() + " does not exist");
    options.home = std::filesystem::absolute(options.home, ec).lexically_normal();
    if (options.home.string().size() > 1 && options.home.string().back() == '/')
        options.home = options.home.parent_path();

    if (statusText && !status)
        return Usage("--text goes with --status");
    std::error_code cec;
    if (!options.configFile.empty()) {
        if (!std::filesystem::is_regular_file(options.configFile, cec))
            return Usage("the settings file " + options.configFile.string() + " does not exist");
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
