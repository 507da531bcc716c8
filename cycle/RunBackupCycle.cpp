#include "platform/FileOps.hpp"
#include "shell/TMainW.hpp"

#include <filesystem>

namespace linkhub {

namespace {

// Dataset files an earlier run staged or exported but never archived (its
// export or its archiver failed): they wait in the backup set, and this run
// must build the archive for them even when the working directory is empty.
bool BackupSetWaits(const std::string& workDir)
{
    if (workDir.empty())
        return false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(workDir + "/backup", ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".cds") == 0 &&
            e.is_regular_file(ec))
            return true;
    }
    return false;
}
} // namespace

void TMainW::LogRunError(const std::string& what)
{
    Memo1.Add("run stopped by an error: " + what);
}

void TMainW::BuildArchiveIfStaged()
{
    if (stagedCount > 1) {
        ExportDatabase();
        CompressBackupSet();
    } else if (BackupSetWaits(workDir)) {
        Memo1.Add("the backup set still holds files of an earlier run");
        ExportDatabase();
        CompressBackupSet();
    }
}

void TMainW::RunBackupCycle()
{
    Memo1.Add("start slide show");
    Memo1.Add("");
    List.Add("first start");

    if (settingsRefused()) {
        Memo1.Add("no run: the settings were refused at start-up");
        return;
    }

    remoteState = 0;
    CheckInternet();

    if (remoteState == 0)
        Memo1.Add("no internet");

    if (remoteState == 1) {
        Memo1.Add("file not exist on internet");
        archivePath = workDir + "/" + "backup" + "/" + databaseName + ".r";
        if (IsRegularFile(archivePath)) {
            Memo1.Add("local file exist");
            uploadResult = 0;
            UploadArchive();
            if (uploadResult == 2)
                CleanUpBackupSet();
        }
        if (!IsRegularFile(archivePath)) {
            Memo1.Add("not exist local file");
            StageLocalFiles();
            clock().Sleep(3000);
            BuildArchiveIfStaged();
        }
    }

    if (remoteState == 2) {
        Memo1.Add("file exist on internet");
        archivePath = workDir + "/" + "backup" + "/" + databaseName + ".r";
        if (IsRegularFile(archivePath)) {
            Memo1.Add("start upload");
        } else {
            Memo1.Add("file not exist");
            StageLocalFiles();
            clock().Sleep(3000);
            BuildArchiveIfStaged();
        }
    }
}

} // namespace linkhub
