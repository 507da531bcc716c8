#pragma once
// What the Windows-only platform tests share: files made and read through the
// wide API, a file held open as another program holds it, and this test
// program started again in one of its helper roles (PlatformWinTest.cpp).
// windows.h first: shellapi.h (which other headers may pull in) needs it.
#include <windows.h>

#include "platform/Paths.hpp"
#include "platform/WinText.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace linkhub::win_test {

inline const std::string kArabic = "\xD9\x85\xD9\x84\xD8\xAE\xD8\xB5.cds";          // ملخص.cds
inline const std::string kArabicBlank = "\xD9\x82\xD9\x8A\xD8\xAF 12 \xD8\xA3.txt"; // قيد 12 أ.txt
inline const std::string kArabicPassword = "P@ss word\"q \xD8\xB3\xD8\xB1";         // ... سر
inline const wchar_t* const kChildOutVar = L"LINKHUB_WIN_TEST_CHILD_OUT";
inline const char* const kArchiverDirVar = "LINKHUB_WIN_TEST_ARCHIVER_DIR";

// A fresh directory under the temporary one; read-only marks in it do not keep it from going.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return Utf8FromPath(path_ / PathFromUtf8(name)); }
    std::string str() const { return Utf8FromPath(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

void Put(const std::string& path, const std::string& content);
// The file's content, or "<missing>".
std::string Get(const std::string& path);
// Opens `path` the way an editor or a virus scanner may: others may read, not delete or rename.
HANDLE HoldOpen(const std::string& path);
std::wstring SelfPath();
// Starts this test program with `args` (its own process, no console); the caller closes the handle.
HANDLE StartSelf(const std::vector<std::string>& args);

// Waits (in short steps, at most ~20 s) until `done` holds.
template <typename F>
bool WaitUntil(F done)
{
    for (int i = 0; i < 400; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

} // namespace linkhub::win_test
