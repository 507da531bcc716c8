#include "platform/FileIdentity.hpp"

#include "platform/Error.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace linkhub {

std::string FileIdentity::Text() const
{
    return std::to_string(volume) + ":" + std::to_string(file) + ":" + std::to_string(size) + ":" +
           std::to_string(mtimeNs);
}

FileIdentity IdentityOf(const std::string& path, const std::string& what)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw MakeFileError(what, path, errno);
    FileIdentity id;
    id.volume = static_cast<std::uint64_t>(st.st_dev);
    id.file = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return id;
}

} // namespace linkhub
