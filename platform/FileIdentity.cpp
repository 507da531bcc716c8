/*
 * Formats an identity as one line of text and gives its modification time in whole seconds.
 */
#include "platform/FileIdentity.hpp"

#include <string>

namespace linkhub {

std::string FileIdentity::Text() const
{
    return std::to_string(volume) + ":" + std::to_string(file) + ":" + std::to_string(size) + ":" +
           std::to_string(mtimeNs);
}

std::int64_t FileIdentity::MtimeSeconds() const
{
    const std::int64_t s = mtimeNs / 1000000000;
    // Division truncates toward zero, so -1500000000 ns gives -1 with a negative remainder and -2
    // is returned.
    return (mtimeNs % 1000000000 < 0) ? s - 1 : s;
}

} // namespace linkhub
