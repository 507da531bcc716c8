// linkhub verify ARCHIVE and linkhub restore ARCHIVE DIR: the branch's own
// test that an archive restores, with the password from its settings.
#include "platform/Error.hpp"
#include "platform/Paths.hpp"
#include "shell/Config.hpp"
#include "shell/OperatorTools.hpp"
#include "store/PacketScan.hpp"
#include "transfer/ArchiveMacCheck.hpp"
#include "transfer/RestoreArchive.hpp"

#include <cstdio>
#include <optional>

namespace linkhub {

namespace fs = std::filesystem;

namespace {

// One line on standard error naming the archive (once: the archive reader's
// own messages start with it).
int Refuse(const fs::path& archive, const std::string& verdict, const std::string& why)
{
    const std::string path = Utf8FromPath(archive);
    const std::string text = why.rfind(path + ": ", 0) == 0 ? why : path + ": " + why;
    std::fprintf(stderr, "linkhub: %s%s\n", verdict.c_str(), text.c_str());
    return kExitRunError;
}
int Refuse(const fs::path& archive, const std::string& why) { return Refuse(archive, "", why); }

// The archive password of the settings; nothing (and the reason said) when
// there is none.
std::optional<std::string> ArchivePassword(const Options& options, const fs::path& archive)
{
    const fs::path conf = SettingsFileOf(options);
    std::error_code ec;
    if (fs::status(conf, ec).type() == fs::file_type::not_found) {
        Refuse(archive,
               "no settings file " + Utf8FromPath(conf) + " to take the archive password from (--config FILE)");
        return std::nullopt;
    }
    Config c;
    try {
        c = Config::Load(conf);
    } catch (const std::exception& e) {
        Refuse(archive, e.what());
        return std::nullopt;
    }
    if (!c.archive.password || c.archive.password->empty()) {
        Refuse(archive, Utf8FromPath(conf) + " gives no archive password ([archive] password)");
        return std::nullopt;
    }
    return c.archive.password;
}

} // namespace

int RunVerify(const Options& options, const fs::path& archive)
{
    const auto password = ArchivePassword(options, archive);
    if (!password)
        return kExitRunError;
    const std::string path = Utf8FromPath(archive);
    try {
        // Every entry's password verifier and authentication code, in one
        // read of the file: a flipped byte anywhere in an entry's data names
        // that entry.
        std::error_code ec;
        const auto size = fs::file_size(archive, ec);
        if (ec)
            return Refuse(archive, "cannot read the archive: " + ec.message());
        transfer::ArchiveMacCheck codes(path, *password);
        codes.TakeFromFile(path, static_cast<std::int64_t>(size));
        std::string why;
        if (!codes.Finish(why))
            return Refuse(archive, "verify failed: ", why);

        // Then every entry decrypted and decompressed to its declared size,
        // and the tables' packets parsed to their last record.
        transfer::RestoreArchive zip(archive, *password);
        std::optional<std::uint64_t> gnledger, items;
        for (std::size_t i = 0; i < zip.entries().size(); ++i) {
            const auto& e = zip.entries()[i];
            if (e.directory)
                continue;
            std::optional<std::uint64_t>* rows = e.name == "gnledger.cds" ? &gnledger
                                                 : e.name == "items.cds"  ? &items
                                                                          : nullptr;
            if (rows) {
                store::PacketScan scan(e.name);
                zip.Read(i, [&](const char* p, std::size_t n) { scan.Feed(p, n); });
                *rows = scan.Finish();
            } else {
                zip.Read(i, [](const char*, std::size_t) {});
            }
            std::printf("entry %s: %llu bytes\n", e.name.c_str(), static_cast<unsigned long long>(e.size));
        }
        for (const auto& [table, rows] : {std::pair{"gnledger", gnledger}, std::pair{"items", items}}) {
            if (rows)
                std::printf("%s: %llu rows\n", table, static_cast<unsigned long long>(*rows));
            else
                std::printf("%s: no packet in the archive (a table without rows has none)\n", table);
        }
        std::printf("%s: verified: %zu entries, every authentication code matches, the tables' packets parse\n",
                    path.c_str(), zip.entries().size());
        return kExitOk;
    } catch (const std::exception& e) {
        return Refuse(archive, "verify failed: ", e.what());
    }
}

int RunRestore(const Options& options, const fs::path& archive, const fs::path& dir)
{
    const auto password = ArchivePassword(options, archive);
    if (!password)
        return kExitRunError;
    try {
        const auto files = transfer::RestoreToDir(archive, *password, dir);
        for (const auto& f : files)
            std::printf("%s\t%llu\n", f.name.c_str(), static_cast<unsigned long long>(f.bytes));
        std::printf("restored %zu files into %s\n", files.size(), Utf8FromPath(dir).c_str());
        return kExitOk;
    } catch (const std::exception& e) {
        return Refuse(archive, "restore failed: ", e.what());
    }
}

} // namespace linkhub
