#include "shell/TMainW.hpp"

#include "platform/System.hpp"
#include "shell/DateFormat.hpp"
#include "store/ClientDataSet.hpp"
#include "shell/LogFile.hpp"
#include "platform/Paths.hpp"

#include <cstdio>

namespace linkhub {

namespace fs = std::filesystem;

TMainW::TMainW(fs::path home, Config config, Clock& clock, FrontEnd& ui)
    : home_(std::move(home)), config_(std::move(config)), clock_(clock), ui_(ui)
{
    Caption = "برنامج Orvo ربط الفروع";
    Progress.min = 0;
    Progress.max = 100;
    Timer1.interval = 500;
    Timer1.enabled = false;
    Memo1.Add("Memo1");
    Memo2.Add("Memo1");
    root_ = Utf8FromPath(home_);
}

TMainW::~TMainW() = default;

std::string DatabaseNameProblem(const std::string& name)
{
    if (name.empty())
        return "nothing";
    // MySQL's limit: a longer name is no database, and the paths and FTP
    // names built from it would only grow.
    if (name.size() > 64)
        return "more than 64 bytes (" + std::to_string(name.size()) + ")";
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f)
            return "a control character";
        if (c == '/' || c == '\\')
            return "a path separator";
    }
    if (name.find("..") != std::string::npos)
        return "\"..\"";
    return {};
}

bool TMainW::OnCreate()
{
    SetShortDateFormat('_', "yyyy/mm/dd");

    // The agent's files are found beside it whatever directory it was started from.
    // A directory that cannot be entered stops nothing: every path below is
    // built from the home directory itself, not from the working directory.
    (void)ChangeDirectory(home_);

    try {
        instanceMapping = InstanceLock::TryClaim("linkhub");
        if (!instanceMapping) {
            ui_.Terminate();
            return false;
        }
    } catch (const Error& e) {
        // Without a lock file this copy cannot guard against others, but it
        // can still do its work.
        std::fprintf(stderr, "linkhub: warning: %s; running without the single-copy guard\n", e.what());
    }
    try {
        directoryLock = InstanceLock::TryClaimFile(home_ / "linkhub.lock");
        if (!directoryLock) {
            directoryBusy_ = true;
            instanceMapping.reset();
            ui_.Terminate();
            return false;
        }
    } catch (const Error& e) {
        std::fprintf(stderr, "linkhub: warning: %s; running without the guard of the agent directory\n", e.what());
    }

    if (ui_.HasSystemTray()) {
        Tray.SetVisible(true);
        ui_.HideMainWindow();
    }

    clientDir = "client";

    std::error_code cwdError;
    const fs::path cwd = fs::current_path(cwdError);
    if (!cwdError && cwd == fs::weakly_canonical(home_))
        root_ = Utf8FromPath(cwd);
    else
        root_ = Utf8FromPath(fs::absolute(home_).lexically_normal());
    if (root_.size() > 1 && root_.back() == '/')
        root_.pop_back();

    const fs::path conf = configFile.empty() ? PathFromUtf8(root_) / "linkhub.conf" : configFile;
    std::error_code confError;
    const bool confMissing = fs::status(conf, confError).type() == fs::file_type::not_found;
    if (!confMissing)
        config_ = Config::Load(conf);
    settingsFile_ = Utf8FromPath(conf);
    settingsFileMissing_ = confMissing;
    if (!logFile && !config_.log.file.empty())
        logFile = std::make_shared<LogFile>(PathFromUtf8(root_) / PathFromUtf8(config_.log.file), 0);
    if (logFile)
        logFile->SetMaxBytes(static_cast<std::uint64_t>(config_.log.maxKb) * 1024);

    // Without either file the agent would sit idle, or run without knowing
    // its database, and tell nobody: no backup is made, silently. A missing
    // file is a failed start-up that names it, as an unreadable one is.
    auto requireFile = [](const std::string& path) {
        std::error_code ec;
        if (fs::status(PathFromUtf8(path), ec).type() == fs::file_type::not_found)
            throw ConfigError(path +
                              ": missing: the accounting system writes it; without it the agent does not know what "
                              "to back up");
    };
    localUpPath = root_ + "/" + clientDir + "/" + "LocalUp.Dat";
    requireFile(localUpPath);
    LoadLocalSettings();

    // The tray shows the state the last run left until the next one ends.
    LoadRecord();
    Tray.SetState(static_cast<int>(CurrentJudgement().level),
                  TrayTooltip(runRecord, CurrentJudgement(), clock_.NowSeconds()));

    syncDataPath = root_ + "/" + clientDir + "/" + "SyncData.Dat";
    requireFile(syncDataPath);
    LoadSyncSettings();

    if (syncEnabled == 1 && !settingsRefused_) {
        tickCount = 0;
        intervalMinutes = 2;
        if (Timr != "0") {
            try {
                intervalMinutes = std::stoi(Timr);
            } catch (const std::exception&) {
                throw ConvertError("'" + Timr + "' is not a valid integer value");
            }
        }
        Progress.SetMax(intervalMinutes * 60);
        Progress.SetPosition(Progress.max);
        Timer1.SetEnabled(true);
    }
    return true;
}

void TMainW::LoadLocalSettings()
{
    store::ClientDataSet LocalSetting;
    LocalSetting.LoadFromFile(PathFromUtf8(localUpPath));
    LocalSetting.Open();
    LocalSetting.First();
    const std::string name = LocalSetting.FieldByName("database").AsString();
    {
        const store::Field p3 = LocalSetting.FieldByName("p3");
        try {
            dbKind = p3.AsInteger();
        } catch (const ConvertError& e) {
            throw ConvertError(localUpPath + ": p3 = '" + p3.AsString() + "': " + e.what());
        }
    }

    if (const std::string problem = DatabaseNameProblem(name); !problem.empty()) {
        // The name would become part of local paths and FTP commands: refuse
        // it, and leave every derived path empty so that nothing is touched.
        settingsRefused_ = true;
        Memo1.Clear();
        Memo1.Add("settings refused: the database name in " + localUpPath + " contains " + problem);
        return;
    }
    databaseName = name;
    Memo1.Clear();
    Memo1.Add(databaseName);
    if (dbKind == 1) {
        Memo1.Add("oracle");
        workDir = root_ + "/" + databaseName + "oracle";
        Memo1.Add(workDir);
    }
    if (dbKind == 2) {
        Memo1.Add("mysql");
        workDir = root_ + "/" + databaseName + "mysql";
        Memo1.Add(workDir);
    }
    uploadPath = workDir + "/" + "backup" + "/" + databaseName + ".r";
    Memo1.Add(uploadPath);
}

void TMainW::LoadSyncSettings()
{
    store::ClientDataSet SyncData;
    SyncData.LoadFromFile(PathFromUtf8(syncDataPath));
    SyncData.Open();
    SyncData.First();
    Memo1.Add("open syncdata");
    // The accounting system's dataset declares these fields; a file without
    // them is not a synchronisation file.
    static const char* const kDeclared[] = {
        "field35", "field34", "field33", "field32", "field36", "field24", "field47", "field53",
        "field54", "field55", "field56", "field7",  "field27", "field52", "field20", "field51",
        "field57", "field58", "field60", "field59", "field50", "field49", "field5",  "field3",
    };
    // A bad value names the file, the field and the value.
    auto integer = [&](const char* name) {
        const store::Field f = SyncData.FieldByName(name);
        try {
            return f.AsInteger();
        } catch (const ConvertError& e) {
            throw ConvertError(syncDataPath + ": " + name + " = '" + f.AsString() + "': " + e.what());
        }
    };
    for (const char* name : kDeclared) {
        const store::Field f = SyncData.FieldByName(name);
        if (std::string_view(name) == "field55" && !f.AsString().empty())
            (void)integer(name);
    }
    syncEnabled = integer("field22");
    SyncData.Close();
}

void TMainW::LogFileDetail(const std::string& why)
{
    if (logFile && !why.empty())
        logFile->Append(why, clock_.NowSeconds());
}

std::string TMainW::MissingSettingsFileNote() const
{
    if (!settingsFileMissing_)
        return {};
    return "no settings file " + settingsFile_ + " (the package keeps it in /etc/linkhub/linkhub.conf: --config FILE)";
}

bool TMainW::FormCloseQuery() { return true; }

void TMainW::OnCanClose()
{
    if (instanceMapping)
        instanceMapping->Release();
    instanceMapping.reset();
}

void TMainW::Close()
{
    if (closed_)
        return;
    if (!FormCloseQuery())
        return;
    OnCanClose();
    Timer1.SetEnabled(false);
    closed_ = true;
    ui_.Terminate();
}

void TMainW::TesseraAccountingSystem1Click() { ui_.ShowMainWindow(); }

void TMainW::Show1Click()
{
    Show1.SetEnabled(false);
    TrayRestore();
}

void TMainW::Exit1Click() { Close(); }

void TMainW::TrayMinimize() { Show1.SetEnabled(true); }

void TMainW::TrayRestore()
{
    Show1.SetEnabled(false);
    TesseraAccountingSystem1Click();
}

} // namespace linkhub
