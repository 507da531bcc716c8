#pragma once
// For the Windows twins (and shell/win32): UTF-8 <-> UTF-16 at the edge of
// every Windows call, and Windows error numbers as the errno values FileError
// and OpResult carry.
#include <string>
#include <string_view>

namespace linkhub::win {

std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);
// ERROR_DISK_FULL -> ENOSPC, ERROR_ACCESS_DENIED -> EACCES, ...; EIO for the rest.
int ErrnoOf(unsigned long windowsError);

} // namespace linkhub::win
