#include "shell/TMainW.hpp"

#include <filesystem>

namespace linkhub {

namespace {
bool FileExists(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}
} // namespace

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
        if (FileExists(archivePath)) {
            Memo1.Add("local file exist");
            uploadResult = 0;
            UploadArchive();
            if (uploadResult == 2)
                CleanUpBackupSet();
        }
        if (!FileExists(archivePath)) {
            Memo1.Add("not exist local file");
            StageLocalFiles();
            clock().Sleep(3000);
            if (stagedCount > 1) {
                ExportDatabase();
                CompressBackupSet();
            }
        }
    }

    if (remoteState == 2) {
        Memo1.Add("file exist on internet");
        archivePath = workDir + "/" + "backup" + "/" + databaseName + ".r";
        if (FileExists(archivePath)) {
            Memo1.Add("start upload");
        } else {
            Memo1.Add("file not exist");
            StageLocalFiles();
            clock().Sleep(3000);
            if (stagedCount > 1) {
                ExportDatabase();
                CompressBackupSet();
            }
        }
    }
}

} // namespace linkhub
