// linkhub.conf's reader: any text gives settings or a ConfigError.
#include "shell/Config.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        (void)linkhub::Config::Parse(std::string(reinterpret_cast<const char*>(data), size), "linkhub.conf");
    } catch (const linkhub::ConfigError&) {
    }
    return 0;
}
