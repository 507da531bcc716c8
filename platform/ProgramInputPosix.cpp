// The POSIX twin of ProgramInput: argv and the environment are UTF-8 already.
#include "platform/ProgramInput.hpp"

#include <cstdlib>

namespace linkhub {

std::vector<std::string> ProgramArguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::optional<std::string> EnvironmentVariable(const char* name)
{
    if (const char* v = std::getenv(name))
        return std::string(v);
    return std::nullopt;
}

void PutEnvironmentVariable(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void RemoveEnvironmentVariable(const char* name) { ::unsetenv(name); }

} // namespace linkhub
