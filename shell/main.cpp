/*
 * Parses the arguments into Options and local flags, checks that the flags fit together, settles
 * the agent's directory and settings file, and then hands the run to exactly one mode. Commands
 * (verify, restore) come first, then --check, --dry-run and --status, and last the resident agent,
 * headless or with a window. For status and the operator tools on a packaged install, the
 * installed directory and settings are used unless the command line or a local linkhub.conf says
 * otherwise. Every command-line problem ends through Usage.
 */
#include "platform/CoreDumps.hpp"
#include "platform/Paths.hpp"
#include "platform/ProgramInput.hpp"
#include "platform/System.hpp"
#include "shell/App.hpp"
#include "shell/OperatorTools.hpp"
#include "platform/Clock.hpp"
#include "shell/StatusCommand.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const kUsage =
    "Usage: linkhub [OPTION]...\n"
    "       linkhub [--home DIR] [--config FILE] verify ARCHIVE\n"
    "       linkhub [--home DIR] [--config FILE] restore ARCHIVE DIR\n"
    "Resident backup agent of a Tessera Accounting System branch: counts down, then\n"
    "uploads the waiting archive to the vendor's FTP server, or builds the next one\n"
    "(stages the working directory, exports gnledger and items, starts the archiver).\n"
    "\n"
    "  --home DIR        the agent's directory (default: the executable's directory);\n"
    "                    holds linkhub.conf, client/LocalUp.Dat, client/SyncData.Dat\n"
    "  --headless        no window: log lines on standard output (chosen\n"
    "                    automatically when there is no display)\n"
    "  --run-once        one backup run now, print the log, then exit with the\n"
    "                    state it left: 0 ok, 1 failing, 4 warning\n"
    "  --json            with --run-once: print the outcome document (JSON) after\n"
    "                    the log; with --status --history: the runs as JSON\n"
    "  --time-scale F    scale every wait and the countdown tick by F (F > 0;\n"
    "                    0.01 makes a 5-minute countdown last 1.5 s)\n"
    "  --config FILE     read the settings from FILE instead of linkhub.conf in\n"
    "                    the agent's directory\n"
    "  --log-file FILE   also append every log line, time-stamped, to FILE\n"
    "                    (rotated at [log] max_kb, 5 files kept)\n"
    "  --status [--text] print the recorded state of the last run (JSON, or a few\n"
    "                    lines with --text) and exit: 0 ok, 1 warning, 2 failing,\n"
    "                    3 no state yet or it cannot be read; takes no lock.\n"
    "                    Without --home an installed agent's directory is read\n"
    "                    (/var/lib/linkhub when /etc/linkhub/linkhub.conf exists)\n"
    "  --history         with --status: the last 50 runs, newest first\n"
    "  --check           check what a run needs and exit: the settings, both\n"
    "                    settings files, the database login and both tables, the\n"
    "                    FTP login and the customer directory, TLS, the archiver\n"
    "                    with the archive password, free space; one line each,\n"
    "                    ok or failed with the reason; exit 0 when all pass, else 1.\n"
    "                    Moves, writes and sends nothing\n"
    "  --dry-run         one run that says what it would stage, export, pack and\n"
    "                    upload, and changes nothing (no move, no export, no\n"
    "                    upload, no state, no ping); exit 0, or 1 when the run\n"
    "                    would fail\n"
    "  --help            this text\n"
    "  --version         the version\n"
    "\n"
    "Commands (with the archive password of the settings). Without --home,\n"
    "--check, --dry-run, verify and restore find an installed agent as --status:\n"
    "  verify ARCHIVE    open the archive, check every entry's authentication\n"
    "                    code, parse gnledger.cds and items.cds and print the rows\n"
    "                    of each table; exit 0 when sound, 1 with the reason\n"
    "  restore ARCHIVE DIR\n"
    "                    write the archive's files into DIR (new or empty; unsafe\n"
    "                    entry names and existing files are refused); exit 0 or 1\n"
    "\n"
    "Exit status: 0 normal end (--run-once: the state is ok), 1 an error left a\n"
    "run (--run-once: the state is failing), 2 bad command line, 3 another copy\n"
    "already runs in this session or on this agent directory, 4 --run-once left\n"
    "a warning (--status: see above).\n";

// Reports the problem on standard error and returns the bad-command-line status, so callers can
// write return Usage(...) straight from main.
int Usage(const std::string& problem)
{
    std::fprintf(stderr, "linkhub: %s\nTry 'linkhub --help'.\n", problem.c_str());
    return linkhub::kExitUsage;
}

} // namespace

int main(int argc, char** argv)
{
    // Done first, before any argument or setting is read.
    linkhub::DisableCoreDumps();
    linkhub::Options options;
    bool homeGiven = false;
    bool status = false;
    bool statusText = false;
    bool history = false;
    bool configGiven = false;
    bool check = false;
    bool dryRun = false;
    // verify ARCHIVE, restore ARCHIVE DIR: the command and its operands.
    std::vector<std::string> command;
    // Folders and files are named in UTF-8 from here on, whatever the system's code page.
    const std::vector<std::string> args = linkhub::ProgramArguments(argc, argv);
    // Index 0 is the program name. Options may come in any order; the combinations are checked
    // after the loop.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument as the option's value by advancing i, so the loop skips it; at
        // the end of the list it returns nullptr. A following option is taken as the value too:
        // --home --headless sets the home to --headless, which then fails as a missing directory.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= args.size())
                return nullptr;
            (void)name;
            return args[++i].c_str();
        };
        // Help and version return at once. Arguments after them are never checked, while a bad one
        // before them has already ended the run.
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
        } else if (a == "--json") {
            options.json = true;
        } else if (a == "--history") {
            history = true;
        } else if (a == "--config") {
            const char* v = value("--config");
            if (!v || !*v)
                return Usage("--config needs a file");
            options.configFile = linkhub::PathFromUtf8(v);
            configGiven = true;
        } else if (a == "--log-file") {
            const char* v = value("--log-file");
            if (!v || !*v)
                return Usage("--log-file needs a file");
            options.logFile = linkhub::PathFromUtf8(v);
        } else if (a == "--check") {
            check = true;
        } else if (a == "--dry-run") {
            dryRun = true;
        } else if (!command.empty() || a == "verify" || a == "restore") {
            command.push_back(a);
        } else if (a == "--time-scale") {
            // The whole value must parse as a number, and !(f > 0) also rejects NaN. For example,
            // 0.5s stops at the s and is refused.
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
    std::string packagedConfig;
    // The package's service keeps the agent's directory apart from the
    // program: --status and the operator's tools without --home read that one
    // on an installed system.
    const auto layout = linkhub::PackageLayout();
    // The installed layout is consulted only for status and the operator tools; a resident run
    // always defaults to the executable's directory.
    if (layout && (status || check || dryRun || !command.empty())) {
        const linkhub::InstalledLayout& installed = *layout;
        std::error_code lec;
        packagedConfig = linkhub::Utf8FromPath(installed.configFile);
        const bool packaged = std::filesystem::exists(installed.configFile, lec);
        // Switches to the installed directory only if no home was given, the packaged settings
        // exist, and the executable's directory has no linkhub.conf of its own. An explicit
        // --config is kept.
        if (!homeGiven && packaged && !std::filesystem::exists(linkhub::ExecutableDir() / "linkhub.conf", lec)) {
            options.home = installed.home;
            homeGiven = true;
            if (!configGiven)
                options.configFile = installed.configFile;
        } else if (homeGiven && packaged && !configGiven &&
                   std::filesystem::equivalent(options.home, installed.home, lec)) {
            // The service's directory named by hand: its settings are the service's too.
            options.configFile = installed.configFile;
        }
    }
    if (!homeGiven)
        options.home = linkhub::ExecutableDir();
    std::error_code ec;
    // A missing directory is a usage error, checked before the path is made absolute.
    if (!std::filesystem::is_directory(options.home, ec))
        return Usage("the home directory " + linkhub::Utf8FromPath(options.home) + " does not exist");
    options.home = std::filesystem::absolute(options.home, ec).lexically_normal();
    // lexically_normal keeps a trailing separator, so /srv/agent/ becomes /srv/agent through
    // parent_path, while / alone (size 1) stays as it is.
    if (const std::string h = linkhub::Utf8FromPath(options.home); h.size() > 1 && h.back() == '/')
        options.home = options.home.parent_path();

    // The pairing rules are checked after the loop, so they hold whatever order the flags came in.
    if (statusText && !status)
        return Usage("--text goes with --status");
    if (history && !status)
        return Usage("--history goes with --status");
    if (options.json && !status && !options.runOnce)
        return Usage("--json goes with --run-once or --status");
    if (options.json && statusText)
        return Usage("--json and --text exclude each other");
    std::error_code cec;
    // Only a settings file named with --config is checked for existence here; the packaged one
    // chosen above was already found to exist.
    if (!options.configFile.empty() && configGiven) {
        if (!std::filesystem::is_regular_file(options.configFile, cec))
            return Usage("the settings file " + linkhub::Utf8FromPath(options.configFile) + " does not exist");
        options.configFile = std::filesystem::absolute(options.configFile, cec);
    }
    // Made absolute here, against the working directory at start.
    if (!options.logFile.empty())
        options.logFile = std::filesystem::absolute(options.logFile, cec);
    // Counts the tools that must run alone. --check with --dry-run gives 2 and is refused; a
    // single tool alongside --status, --run-once or --json is refused too.
    const int tools = (check ? 1 : 0) + (dryRun ? 1 : 0) + (command.empty() ? 0 : 1);
    if (tools > 1 || (tools == 1 && (status || options.runOnce || options.json)))
        return Usage("--check, --dry-run, verify and restore each go alone (with --home, --config)");
    if (!command.empty()) {
        // The count checks ensure command[1], and for restore command[2], exists before they are
        // read. command[0] can only be verify or restore.
        if (command[0] == "verify" && command.size() != 2)
            return Usage("verify takes one archive");
        if (command[0] == "restore" && command.size() != 3)
            return Usage("restore takes an archive and a directory");
        const auto archive = linkhub::PathFromUtf8(command[1]);
        if (command[0] == "verify")
            return linkhub::RunVerify(options, archive);
        return linkhub::RunRestore(options, archive, linkhub::PathFromUtf8(command[2]));
    }
    if (check)
        return linkhub::RunCheck(options);
    if (dryRun)
        return linkhub::RunDryRun(options);
    if (status) {
        // Without --config, status reads linkhub.conf in the settled home.
        const auto conf = options.configFile.empty() ? options.home / "linkhub.conf" : options.configFile;
        // Status is judged against the real clock's current seconds.
        linkhub::RealClock clock;
        linkhub::StatusRequest request;
        request.home = options.home;
        request.configFile = conf;
        request.text = statusText;
        request.history = history;
        request.json = options.json;
        // The packaged settings path is passed only when it is not the file already being read.
        if (conf != linkhub::PathFromUtf8(packagedConfig))
            request.packagedConfig = packagedConfig;
        return linkhub::PrintStatus(request, clock.NowSeconds());
    }

    // --run-once always runs headless, as does a missing desktop, whatever --headless says.
    if (options.runOnce || options.headless || !linkhub::HaveDesktop())
        return linkhub::RunHeadless(options);
    // argc goes by reference because QApplication keeps it and may change it.
    return linkhub::RunGui(options, argc, argv);
}
