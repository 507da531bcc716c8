/*
 * Reads every entry of a ZIP archive through libzip into a map from name to bytes and method. The
 * archive is opened read-only with a consistency check and one default password. Entries are read
 * in index order, and the first failure stops the loop and fills error.
 */
#include "LibzipRead.hpp"

#include <zip.h>

namespace linkhub::test {

std::map<std::string, LibzipEntry> ReadWithLibzip(const std::string& archive, const std::string& password,
                                                  bool compressed, std::string& error)
{
    std::map<std::string, LibzipEntry> entries;
    error.clear();
    int err = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (za == nullptr) {
        zip_error_t e;
        zip_error_init_with_code(&e, err);
        error = "libzip cannot open " + archive + ": " + zip_error_strerror(&e);
        zip_error_fini(&e);
        return entries;
    }
    zip_set_default_password(za, password.c_str());
    // A read or size failure sets error without breaking; this condition ends the loop then.
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0) && error.empty(); ++i) {
        const auto idx = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        zip_file_t* f = zip_fopen_index(za, idx, compressed ? ZIP_FL_COMPRESSED : 0);
        // A handle opened before a failed stat must still be closed.
        if (zip_stat_index(za, idx, 0, &st) != 0 || f == nullptr) {
            error = "libzip cannot open entry " + std::to_string(i) + ": " + zip_strerror(za);
            if (f != nullptr)
                zip_fclose(f);
            break;
        }
        LibzipEntry entry;
        entry.method = st.comp_method;
        char buf[1 << 16];
        zip_int64_t n;
        // Up to the read that returns nothing: only that one has checked it all.
        while ((n = zip_fread(f, buf, sizeof buf)) > 0)
            entry.data.append(buf, static_cast<std::size_t>(n));
        if (n < 0)
            error = std::string(st.name) + ": " + zip_file_strerror(f);
        else if (!compressed && entry.data.size() != st.size)
            error = std::string(st.name) + ": " + std::to_string(entry.data.size()) + " bytes read, the entry says " +
                    std::to_string(st.size);
        zip_fclose(f);
        // A failing entry is stored too, holding the bytes read before it failed.
        entries[st.name] = std::move(entry);
    }
    zip_discard(za);
    return entries;
}

} // namespace linkhub::test
