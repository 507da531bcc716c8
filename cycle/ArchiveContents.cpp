#include "cycle/ArchiveContents.hpp"

#include <zip.h>

namespace linkhub {

std::optional<std::set<std::string>> ArchiveEntryNames(const std::string& archive, std::string& why)
{
    int err = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
    if (za == nullptr) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        why = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return std::nullopt;
    }
    std::set<std::string> names;
    const zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        if (const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0))
            names.insert(name);
    }
    zip_discard(za);
    return names;
}

} // namespace linkhub
