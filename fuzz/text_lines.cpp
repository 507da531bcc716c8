// apptr.txt and zfilnm.txt: read as lines, whatever another program left there.
#include "shell/Model.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    linkhub::TextLines lines;
    lines.LoadFromText(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)lines.FirstLine();
    return 0;
}
