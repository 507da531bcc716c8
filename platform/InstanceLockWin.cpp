// Windows twin of InstanceLock: a named file mapping in the logon session's
// namespace. CreateFileMappingW creates it or opens the one another copy
// made, in one atomic call (ERROR_ALREADY_EXISTS tells which), and Windows
// frees it with the last handle, so a copy that was killed leaves nothing.
#include "platform/InstanceLock.hpp"

#include "platform/Error.hpp"
#include "platform/WinText.hpp"

#include <windows.h>

namespace linkhub {

namespace fs = std::filesystem;

fs::path InstanceLock::RuntimeDir()
{
    std::wstring buf(MAX_PATH + 1, L'\0');
    const DWORD n = ::GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
    buf.resize(n);
    return fs::path(buf);
}

std::optional<InstanceLock> InstanceLock::TryClaim(const std::string& name)
{
    const std::wstring objectName = L"Local\\" + win::Wide(name);
    HANDLE h = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, objectName.c_str());
    const DWORD err = ::GetLastError();
    if (h == nullptr) {
        // Another program owns an object of this name that is not a mapping.
        if (err == ERROR_INVALID_HANDLE || err == ERROR_ACCESS_DENIED)
            return std::nullopt;
        throw MakeFileError("cannot create instance mapping", win::Utf8(objectName), win::ErrnoOf(err));
    }
    if (err == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(h);
        return std::nullopt;
    }
    InstanceLock lock(0, fs::path(objectName));
    lock.mapping_ = h;
    return lock;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), mapping_(other.mapping_)
{
    other.fd_ = -1;
    other.mapping_ = nullptr;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept
{
    if (this != &other) {
        Release();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        mapping_ = other.mapping_;
        other.fd_ = -1;
        other.mapping_ = nullptr;
    }
    return *this;
}

InstanceLock::~InstanceLock()
{
    Release();
}

void InstanceLock::Release() noexcept
{
    if (mapping_ != nullptr) {
        ::CloseHandle(static_cast<HANDLE>(mapping_));
        mapping_ = nullptr;
    }
    fd_ = -1;
}

} // namespace linkhub
