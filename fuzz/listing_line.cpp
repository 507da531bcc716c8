// The listing recogniser: any line, no crash, and a name it finds is part of the line.
#include "transfer/ListingParser.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    if (const auto name = linkhub::transfer::ListedName(line)) {
        if (name->empty() ? false : line.find(*name) == std::string_view::npos)
            std::abort();
        if (!linkhub::transfer::ListingNames(line, *name))
            std::abort();
    }
    (void)linkhub::transfer::ListingNames(line, "sales.r", "/public_html/cust/videruve/sales.r");
    return 0;
}
