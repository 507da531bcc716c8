/*
 * Builds the archive through libzip from two callback sources. OutputCallback presents the
 * caller's descriptor to libzip as an empty archive that can only be written, and EntryCallback
 * serves each entry's compressed bytes from the scratch file with pread at that entry's offset.
 * WriteZip opens libzip on the output source and adds one entry per CompressedEntry, setting its
 * method, AES-256 encryption, Unix mode and timestamp field. zip_close then writes everything. On
 * any failure the archive is discarded and PackError is thrown.
 */
#include "ZipWriter.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <zip.h>

namespace linkhub::pack {

namespace {

// The archive as a libzip source: a fresh, empty file that libzip writes once.
struct OutputFile {
    // Owned by the caller: CLOSE, FREE and REMOVE below leave it open and in place.
    int fd = -1;
    zip_error_t error{};
};

zip_int64_t OutputCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd)
{
    auto* out = static_cast<OutputFile*>(user);
    // Records both codes for ZIP_SOURCE_ERROR to hand back, and returns -1, libzip's sign of
    // failure.
    auto fail = [&](int ze, int se) -> zip_int64_t {
        zip_error_set(&out->error, ze, se);
        return -1;
    };
    switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
                                              ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
                                              ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
    case ZIP_SOURCE_STAT:
        // Nothing to read: libzip then starts a new archive.
        return fail(ZIP_ER_READ, ENOENT);
    // Reading is listed as supported but always refused, since the archive is only ever written
    // fresh.
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_READ:
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL: return fail(ZIP_ER_OPNOTSUPP, 0);
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
    case ZIP_SOURCE_REMOVE:
    case ZIP_SOURCE_COMMIT_WRITE: return 0;
    // Both empty the file and rewind it, so a write that starts over or is abandoned begins again
    // at offset 0.
    case ZIP_SOURCE_BEGIN_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
        if (::ftruncate(out->fd, 0) != 0 || ::lseek(out->fd, 0, SEEK_SET) != 0)
            return fail(ZIP_ER_WRITE, errno);
        return 0;
    case ZIP_SOURCE_WRITE: {
        const char* p = static_cast<const char*>(data);
        zip_uint64_t left = len;
        // write may return fewer bytes than asked (on Windows at most 1 GiB per call), so it loops
        // until all len bytes are out, retrying on EINTR.
        while (left > 0) {
            const ssize_t w = ::write(out->fd, p, left);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return fail(ZIP_ER_WRITE, errno);
            p += w;
            left -= static_cast<zip_uint64_t>(w);
        }
        return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
        // Yields null, with the error already set, when len does not match the argument struct.
        auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &out->error);
        if (args == nullptr)
            return -1;
        if (::lseek(out->fd, static_cast<off_t>(args->offset), args->whence) < 0)
            return fail(ZIP_ER_SEEK, errno);
        return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: {
        const off_t pos = ::lseek(out->fd, 0, SEEK_CUR);
        if (pos < 0)
            return fail(ZIP_ER_TELL, errno);
        return static_cast<zip_int64_t>(pos);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&out->error, data, len);
    default: return fail(ZIP_ER_OPNOTSUPP, 0);
    }
}

// One entry's deflate stream in the scratch file, offered to libzip as data
// that is compressed already, so libzip only encrypts it.
struct EntryData {
    // Points into the caller's vector, which must outlive zip_close.
    const CompressedEntry* entry = nullptr;
    int scratchFd = -1;
    // Bytes of the compressed stream served since the last OPEN.
    zip_uint64_t pos = 0;
    zip_error_t error{};
};

zip_int64_t EntryCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd)
{
    auto* e = static_cast<EntryData*>(user);
    switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
    case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &e->error);
        if (st == nullptr)
            return -1;
        zip_stat_init(st);
        // Sizes, method and CRC tell libzip the data is compressed already; ZIP_EM_NONE says it is
        // not yet encrypted, so libzip encrypts it.
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_MTIME |
                    ZIP_STAT_ENCRYPTION_METHOD;
        st->size = e->entry->size;
        st->comp_size = e->entry->compSize;
        st->comp_method = e->entry->method == Method::Bzip2 ? ZIP_CM_BZIP2 : ZIP_CM_DEFLATE;
        st->encryption_method = ZIP_EM_NONE;
        st->crc = e->entry->crc;
        st->mtime = e->entry->mtime;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_OPEN: e->pos = 0; return 0;
    case ZIP_SOURCE_READ: {
        // Clamps the read to what is left of this entry. For example, with compSize 10, pos 8 and
        // len 4096, n is 2; a result of 0 ends the data.
        const zip_uint64_t left = e->entry->compSize - e->pos;
        const zip_uint64_t n = len < left ? len : left;
        if (n == 0)
            return 0;
        ssize_t r;
        do
            r = ::pread(e->scratchFd, data, n, static_cast<off_t>(e->entry->offset + e->pos));
        while (r < 0 && errno == EINTR);
        // A zero read before compSize bytes means the scratch file is shorter than recorded,
        // reported as EIO.
        if (r <= 0) {
            zip_error_set(&e->error, ZIP_ER_READ, r < 0 ? errno : EIO);
            return -1;
        }
        e->pos += static_cast<zip_uint64_t>(r);
        return r;
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE: return 0;
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&e->error, data, len);
    default: zip_error_set(&e->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

} // namespace

void WriteZip(int outFd, int scratchFd, const std::vector<CompressedEntry>& entries, const std::string& password)
{
    // Checked before anything is created, so there is nothing to free on this path.
    if (!zip_encryption_method_supported(ZIP_EM_AES_256, 1))
        throw PackError("this libzip cannot encrypt with AES-256");

    OutputFile out;
    out.fd = outFd;
    zip_error_init(&out.error);
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* outSrc = zip_source_function_create(OutputCallback, &out, &err);
    if (outSrc == nullptr)
        throw PackError(std::string("cannot set up the archive: ") + zip_error_strerror(&err));
    // With STAT failing, CREATE and TRUNCATE make libzip start an empty archive.
    zip_t* za = zip_open_from_source(outSrc, ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (za == nullptr) {
        // Open failed, so libzip did not take ownership of the source.
        zip_source_free(outSrc);
        const std::string why = zip_error_strerror(&err);
        zip_error_fini(&err);
        throw PackError("cannot start the archive: " + why);
    }
    zip_error_fini(&err);

    // Reads the message before zip_discard frees za and the sources added to it.
    auto failWith = [&](const std::string& what) {
        const std::string why = zip_strerror(za);
        zip_discard(za);
        throw PackError(what + ": " + why);
    };

    // libzip reads the entries' data only in zip_close; they must live until then.
    std::vector<std::unique_ptr<EntryData>> data;
    for (const CompressedEntry& entry : entries) {
        auto d = std::make_unique<EntryData>();
        d->entry = &entry;
        d->scratchFd = scratchFd;
        zip_error_init(&d->error);
        zip_source_t* src = zip_source_function(za, EntryCallback, d.get());
        if (src == nullptr)
            failWith("cannot add '" + entry.name + "'");
        const zip_int64_t idx = zip_file_add(za, entry.name.c_str(), src, ZIP_FL_ENC_GUESS);
        if (idx < 0) {
            // The add failed, so this source is not owned by the archive and is freed here.
            zip_source_free(src);
            failWith("cannot add '" + entry.name + "'");
        }
        const auto i = static_cast<zip_uint64_t>(idx);
        // The data comes compressed: naming its method keeps libzip from
        // recompressing it to its default, deflate.
        if (entry.method == Method::Bzip2 && zip_set_file_compression(za, i, ZIP_CM_BZIP2, 0) != 0)
            failWith("cannot set the method of '" + entry.name + "'");
        if (zip_file_set_encryption(za, i, ZIP_EM_AES_256, password.c_str()) != 0)
            failWith("cannot encrypt '" + entry.name + "'");
        // The regular-file type bits joined with the mode, placed in the upper 16 bits. For
        // example, mode 0644 gives 0100644 << 16.
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (0100000u | entry.mode) << 16);
        // The entry's own time is a DOS time (2-second steps, local time); the
        // extended timestamp carries the exact second in UTC, which the agent's
        // clean-up compares with the file before it deletes it.
        const zip_uint8_t stamp[5] = {1, static_cast<zip_uint8_t>(entry.mtime & 0xff),
                                      static_cast<zip_uint8_t>((entry.mtime >> 8) & 0xff),
                                      static_cast<zip_uint8_t>((entry.mtime >> 16) & 0xff),
                                      static_cast<zip_uint8_t>((entry.mtime >> 24) & 0xff)};
        // Flag byte 1 marks a modification time, followed by its four bytes low byte first. For
        // example, mtime 0x01020304 gives {1, 4, 3, 2, 1}.
        if (zip_file_extra_field_set(za, i, 0x5455, ZIP_EXTRA_FIELD_NEW, stamp, sizeof stamp,
                                     ZIP_FL_LOCAL | ZIP_FL_CENTRAL) != 0)
            failWith("cannot stamp the time of '" + entry.name + "'");
        // Kept only once the entry is fully set up; on an earlier throw the unique_ptr frees it.
        data.push_back(std::move(d));
    }
    // All data is read and written here; on failure failWith discards the partial archive.
    if (zip_close(za) != 0)
        failWith("cannot write the archive");
}

} // namespace linkhub::pack
