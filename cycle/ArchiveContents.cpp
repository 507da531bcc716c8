/*
 * Reads ZIP archives through libzip for three checks made before and after an upload.
 * ArchiveEntries lists each entry's stored size, DOS time and extended mtime under its raw name,
 * and SameAsArchived then compares one staged file against such an entry. ArchiveOpensWithPassword
 * checks that every entry is AES-encrypted, uses an accepted compression method and opens with the
 * password. ArchiveIsTheUploadedOne compares the archive's identity with the agent's upload.state
 * record. Each function reports failure as text in its `why` argument.
 */
#include "cycle/ArchiveContents.hpp"

#include "platform/Error.hpp"
#include "transfer/PartOrigin.hpp"

#include <zip.h>

namespace linkhub {

namespace {

// The extra field's data is a flags byte followed, when bit 0 is set, by a little-endian 32-bit
// modification time.
constexpr zip_uint16_t kExtendedTimestamp = 0x5455;

std::optional<std::int64_t> ExtendedMtime(zip_t* za, zip_uint64_t index)
{
    zip_uint16_t len = 0;
    const zip_uint8_t* d = zip_file_extra_field_get_by_id(za, index, kExtendedTimestamp, 0, &len, ZIP_FL_CENTRAL);
    if (d == nullptr)
        d = zip_file_extra_field_get_by_id(za, index, kExtendedTimestamp, 0, &len, ZIP_FL_LOCAL);
    // Needs the flags byte plus four mtime bytes, and bit 0 set to show that the mtime is present.
    if (d == nullptr || len < 5 || (d[0] & 1) == 0)
        return std::nullopt;
    const std::uint32_t u = static_cast<std::uint32_t>(d[1]) | static_cast<std::uint32_t>(d[2]) << 8 |
                            static_cast<std::uint32_t>(d[3]) << 16 | static_cast<std::uint32_t>(d[4]) << 24;
    // Read as signed, so times before 1970 come out negative: bytes 00 00 00 80 give 0x80000000,
    // which is -2147483648.
    return static_cast<std::int32_t>(u);
}

} // namespace

std::optional<std::map<std::string, ArchivedFile>> ArchiveEntries(const std::string& archive, std::string& why)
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
    std::map<std::string, ArchivedFile> entries;
    const zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        // The names' bytes as stored: a name that is not UTF-8 must match the
        // staged file's name byte for byte, not a conversion of it.
        if (zip_stat_index(za, index, ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0)
            continue;
        ArchivedFile f;
        f.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        f.dosTime = (st.valid & ZIP_STAT_MTIME) ? st.mtime : 0;
        f.mtime = ExtendedMtime(za, index);
        // When two entries have the same raw name, the later one replaces the earlier one in the
        // map.
        entries[st.name] = f;
    }
    // The archive was opened read-only, so it is closed without writing anything.
    zip_discard(za);
    return entries;
}

bool SameAsArchived(const ArchivedFile& entry, std::uint64_t size, std::int64_t mtime)
{
    if (entry.size != size)
        return false;
    if (entry.mtime)
        return *entry.mtime == mtime;
    // DOS times step by two seconds, so a difference of -1..1 second counts as equal: dosTime 1000
    // matches mtime 1001 but not 1002.
    const std::int64_t d = static_cast<std::int64_t>(entry.dosTime) - mtime;
    return d > -2 && d < 2;
}

bool ArchiveOpensWithPassword(const std::string& archive, const std::string& password, std::string& why)
{
    int err = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (za == nullptr) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        why = std::string("not a readable ZIP archive: ") + zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return false;
    }
    const zip_int64_t n = zip_get_num_entries(za, 0);
    // `why` must be empty on entry; the loop runs only while it stays empty, so an archive with no
    // entries, or the first bad entry, ends the checks.
    if (n <= 0)
        why = "the archive holds no file";
    for (zip_int64_t i = 0; i < n && why.empty(); ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        if (zip_stat_index(za, index, 0, &st) != 0) {
            why = std::string("entry ") + std::to_string(i) + ": " + zip_strerror(za);
            break;
        }
        const bool aes = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) &&
                         (st.encryption_method == ZIP_EM_AES_128 || st.encryption_method == ZIP_EM_AES_192 ||
                          st.encryption_method == ZIP_EM_AES_256);
        if (!aes) {
            why = "entry " + std::to_string(i) + " is not AES-encrypted";
            break;
        }
        // Under the encryption: stored, deflate or bzip2 (linkhub-pack's
        // default), the methods the vendor's side restores.
        if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE &&
            st.comp_method != ZIP_CM_BZIP2) {
            why = "entry " + std::to_string(i) + " is compressed with method " + std::to_string(st.comp_method) +
                  ", which is not stored, deflate or bzip2";
            break;
        }
        // Opening checks the entry's password verifier against the password.
        zip_file_t* f = zip_fopen_index_encrypted(za, index, 0, password.c_str());
        if (f == nullptr) {
            why = "entry " + std::to_string(i) + ": " + zip_strerror(za);
            break;
        }
        zip_fclose(f);
    }
    zip_discard(za);
    return why.empty();
}

bool ArchiveIsTheUploadedOne(const std::string& agentDir, const std::string& archive, std::string& why)
{
    try {
        // Matches only when the record in agentDir/upload.state is from this archive's identity;
        // an Error thrown by either call becomes the reason.
        if (transfer::PartIsFrom(agentDir + "/" + "upload.state", transfer::ArchiveIdentity(archive)))
            return true;
        why = "it is not the archive whose upload the server confirmed";
    } catch (const Error& e) {
        why = e.what();
    }
    return false;
}

} // namespace linkhub
