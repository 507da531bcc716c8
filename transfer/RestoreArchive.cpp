/*
 * Opens an AES-encrypted ZIP for restoring. The constructor checks every entry's name and
 * encryption before anything is read, and RestoreToDir writes the entries into an absent or empty
 * directory. Read streams one entry through a sink and holds it to its declared size; ReadAll
 * collects an entry into a string. If any entry fails, the restore is undone.
 */
#include "transfer/RestoreArchive.hpp"

#include "platform/AtomicFile.hpp"
#include "platform/Error.hpp"
#include "platform/Paths.hpp"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <system_error>

namespace linkhub::transfer {

namespace fs = std::filesystem;

namespace {

// 64 KiB per zip_fread. ReadAll also uses it to cap its reservation at kPiece * 1024, which is 64
// MiB.
constexpr std::size_t kPiece = 1 << 16;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Removes everything in `dir` (which was empty before the restore began), or
// `created`, the outermost directory the restore made on the way to `dir`.
void Undo(const fs::path& dir, const fs::path& created) noexcept
{
    std::error_code ec;
    // Everything under `created` was made by this restore, so the whole tree goes.
    if (!created.empty()) {
        fs::remove_all(created, ec);
        return;
    }
    // `dir` was empty before the restore, so each child found here is one the restore wrote. An
    // iteration error stops the loop, because this runs inside catch handlers and must not throw.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

} // namespace

std::string EntryNameProblem(std::string_view name)
{
    if (name.empty())
        return "an empty name";
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            return "a control character in the name";
    }
    if (IsSeparator(name.front()))
        return "an absolute path";
    // "C:x" is refused whether or not a separator follows the colon.
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return "a drive letter";
    // A directory entry ends with one slash; every other component must be a name.
    std::string_view rest = name;
    // Only one slash is dropped: "a//" becomes "a/", and its last component is then empty and
    // refused.
    if (rest.back() == '/')
        rest.remove_suffix(1);
    std::size_t at = 0;
    // With `<=`, a trailing separator or a lone "\" yields a final empty part, which is refused.
    // For "a\b" the parts are "a" and "b".
    while (at <= rest.size()) {
        std::size_t end = at;
        while (end < rest.size() && !IsSeparator(rest[end]))
            ++end;
        const std::string_view part = rest.substr(at, end - at);
        if (part == "..")
            return "a \"..\" component";
        if (part.empty() || part == ".")
            return "an empty or \".\" component";
        at = end + 1;
    }
    return {};
}

RestoreArchive::RestoreArchive(const std::filesystem::path& archive, const std::string& password)
    : source_(Utf8FromPath(archive))
{
    int err = 0;
    // ZIP_CHECKCONS also refuses a name that appears twice.
    zip_ = zip_open(source_.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!zip_) {
        zip_error_t e;
        zip_error_init_with_code(&e, err);
        std::string why = zip_error_strerror(&e);
        zip_error_fini(&e);
        throw Error(source_ + ": not a readable ZIP archive: " + why);
    }
    // Entries are later opened with this default password.
    if (zip_set_default_password(zip_, password.c_str()) != 0)
        throw Error(source_ + ": " + zip_strerror(zip_));
    const zip_int64_t n = zip_get_num_entries(zip_, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        // A destructor does not run when a constructor throws, so the handle is discarded here
        // before each throw.
        if (zip_stat_index(zip_, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
            std::string why = zip_strerror(zip_);
            zip_discard(zip_);
            zip_ = nullptr;
            throw Error(source_ + ": entry " + std::to_string(i + 1) + " cannot be read: " + why);
        }
        Entry e{st.name, st.size, false};
        const std::string problem = EntryNameProblem(e.name);
        std::string refusal;
        if (!problem.empty())
            refusal = "the entry name \"" + std::string(e.name) + "\" is refused: " + problem;
        else if (!(st.valid & ZIP_STAT_ENCRYPTION_METHOD) ||
                 (st.encryption_method != ZIP_EM_AES_128 && st.encryption_method != ZIP_EM_AES_192 &&
                  st.encryption_method != ZIP_EM_AES_256))
            refusal = "the entry \"" + e.name + "\" is not AES-encrypted";
        if (!refusal.empty()) {
            zip_discard(zip_);
            zip_ = nullptr;
            // Names can carry anything; the message shows control characters escaped.
            std::string shown;
            for (const char c : refusal) {
                const auto u = static_cast<unsigned char>(c);
                // A newline in a name, for example, is shown as "\x0a".
                if (u < 0x20 || u == 0x7f) {
                    static const char kHex[] = "0123456789abcdef";
                    shown += "\\x";
                    shown += kHex[u >> 4];
                    shown += kHex[u & 0xf];
                } else {
                    shown += c;
                }
            }
            throw Error(source_ + ": " + shown);
        }
        // The name is known to be non-empty here, because EntryNameProblem refused the empty one.
        e.directory = e.name.back() == '/';
        entries_.push_back(std::move(e));
    }
}

RestoreArchive::~RestoreArchive()
{
    if (zip_)
        zip_discard(zip_);
}

std::optional<std::size_t> RestoreArchive::Find(std::string_view name) const
{
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].name == name)
            return i;
    return std::nullopt;
}

void RestoreArchive::Read(std::size_t index, const std::function<void(const char*, std::size_t)>& sink)
{
    const Entry& e = entries_.at(index);
    const std::string what = source_ + ": entry \"" + e.name + "\"";
    // Decryption uses the default password set in the constructor, and a wrong one is reported as
    // ZIP_ER_WRONGPASSWD.
    zip_file_t* f = zip_fopen_index(zip_, index, 0);
    if (!f) {
        const int code = zip_error_code_zip(zip_get_error(zip_));
        if (code == ZIP_ER_WRONGPASSWD)
            throw Error(what + ": the password is not the archive's");
        throw Error(what + " cannot be opened: " + zip_strerror(zip_));
    }
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> closer(f, zip_fclose);
    std::unique_ptr<char[]> buffer(new char[kPiece]);
    std::uint64_t total = 0;
    for (;;) {
        const zip_int64_t got = zip_fread(f, buffer.get(), kPiece);
        if (got < 0) {
            const int code = zip_error_code_zip(zip_file_get_error(f));
            if (code == ZIP_ER_CRC)
                throw Error(what + " is damaged: its authentication code or checksum does not match");
            throw Error(what + " cannot be read: " + zip_file_strerror(f));
        }
        if (got == 0)
            break;
        total += static_cast<std::uint64_t>(got);
        // Never more than declared: a damaged size must not fill the disk.
        if (total > e.size)
            throw Error(what + " holds more bytes than its declared " + std::to_string(e.size));
        sink(buffer.get(), static_cast<std::size_t>(got));
    }
    // Catches an entry that ends short of the size it declared.
    if (total != e.size)
        throw Error(what + " holds " + std::to_string(total) + " bytes, not its declared " + std::to_string(e.size));
}

std::string RestoreArchive::ReadAll(std::size_t index)
{
    std::string data;
    // The declared size is the archive's word, not yet checked: reserve within reason.
    data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(entries_.at(index).size, kPiece * 1024)));
    Read(index, [&](const char* p, std::size_t n) { data.append(p, n); });
    return data;
}

std::vector<RestoredFile> RestoreToDir(const fs::path& archive, const std::string& password, const fs::path& dir)
{
    // Every name is checked here, before the directory is touched.
    RestoreArchive zip(archive, password);

    fs::path created;
    std::error_code ec;
    // symlink_status does not follow a link, so a symlink at `dir` is not a directory here and is
    // refused.
    const fs::file_status st = fs::symlink_status(dir, ec);
    if (fs::exists(st)) {
        if (!fs::is_directory(st))
            throw Error(Utf8FromPath(dir) + " exists and is not a directory");
        // An error while checking emptiness counts as not empty.
        if (!fs::is_empty(dir, ec) || ec)
            throw Error(Utf8FromPath(dir) +
                        " is not empty: the archive is restored only into an empty or new directory");
    } else {
        // Walks up to the outermost missing ancestor. If /a exists and dir is /a/b/c, then
        // `created` is /a/b, and Undo removes it with c.
        created = fs::absolute(dir, ec).lexically_normal();
        while (created.has_relative_path() && created.has_parent_path() && created.parent_path() != created &&
               !fs::exists(fs::symlink_status(created.parent_path(), ec)))
            created = created.parent_path();
        if (!fs::create_directories(dir, ec) || ec)
            throw MakeFileError("cannot create the directory", Utf8FromPath(dir), ec.value());
    }

    std::vector<RestoredFile> files;
    try {
        for (std::size_t i = 0; i < zip.entries().size(); ++i) {
            const RestoreArchive::Entry& e = zip.entries()[i];
            // Entry names have passed EntryNameProblem, so normalising cannot climb above `dir`.
            const fs::path target = dir / PathFromUtf8(e.name).lexically_normal();
            if (e.directory) {
                fs::create_directories(target);
                continue;
            }
            fs::create_directories(target.parent_path());
            // `dir` began empty, so anything already here came from an earlier entry. Two names
            // that ZIP_CHECKCONS sees as distinct can land on one path, for example "a/b" and
            // "a\b" where the backslash separates.
            if (fs::exists(fs::symlink_status(target)))
                throw Error(Utf8FromPath(archive) + ": entry \"" + e.name + "\" would replace another entry's file");
            AtomicFile out(target);
            // If Read throws, Commit is never reached for this file.
            zip.Read(i, [&](const char* p, std::size_t n) { out.Write(p, n); });
            out.Commit();
            files.push_back({e.name, e.size});
        }
    } catch (const fs::filesystem_error& e) {
        Undo(dir, created);
        throw FileError(std::string("restoring into ") + Utf8FromPath(dir) + " failed: " + e.what(), e.code().value());
    } catch (...) {
        Undo(dir, created);
        throw;
    }
    return files;
}

} // namespace linkhub::transfer
