// A file's identity on Windows: the volume serial number and the file index,
// the time in whole seconds as the archiver reads it, whatever the path's spelling.
#include "PlatformWinTest.hpp"

#include "platform/FileIdentity.hpp"

#define LINKHUB_POSIX_ON_WINDOWS_NO_RENAMES
#include "PosixOnWindows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace linkhub {
namespace {

using namespace win_test;

TEST(FileIdentityWin, VolumeSerialFileIndexAndTheTimeInWholeSecondsAsTheArchiverSeesIt)
{
    TempDir d;
    const std::string path = d / kArabicBlank;
    Put(path, "12345");
    // 2025-12-13 04:26:40.7 UTC: the tenths are not part of the identity.
    const unsigned long long t = (1765600000ull * 10000000ull + 7000000ull) + 116444736000000000ull;
    {
        HANDLE h = ::CreateFileW(win::Wide(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        const FILETIME ft{static_cast<DWORD>(t & 0xffffffffu), static_cast<DWORD>(t >> 32)};
        ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &ft));
        ::CloseHandle(h);
    }
    const FileIdentity id = IdentityOf(path, "test");
    EXPECT_EQ(id.mtimeNs, 1765600000LL * 1000000000LL);
    BY_HANDLE_FILE_INFORMATION info{};
    {
        HANDLE h = ::CreateFileW(win::Wide(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(::GetFileInformationByHandle(h, &info));
        ::CloseHandle(h);
    }
    EXPECT_EQ(id.volume, info.dwVolumeSerialNumber);
    EXPECT_EQ(id.file, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
    // What linkhub-pack's stat reads for the archive's time field.
    struct linkhub_stat st {};
    ASSERT_EQ(linkhub_stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::int64_t>(st.st_mtime), id.MtimeSeconds());
    EXPECT_EQ(st.st_ino, id.file);

    // The same file by another spelling of its path.
    std::string slashed = path;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    EXPECT_EQ(IdentityOf(slashed, "test"), id);
}

} // namespace
} // namespace linkhub
