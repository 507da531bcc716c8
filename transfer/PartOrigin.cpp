/*
 * Keeps the identity of the archive that a server part was started from, in a state file of one
 * line, or two once the upload is confirmed. The Record functions rewrite the whole file, and the
 * check functions compare their identity with its first line.
 */
#include "transfer/PartOrigin.hpp"
#include "platform/Paths.hpp"

#include "platform/AtomicFile.hpp"
#include "platform/FileIdentity.hpp"

#include <fstream>

namespace linkhub::transfer {

std::string ArchiveIdentity(const std::string& archive)
{
    return IdentityOf(archive, "cannot read the archive to upload").Text();
}

void RecordPartOrigin(const std::string& stateFile, const std::string& identity)
{
    WriteFileAtomically(PathFromUtf8(stateFile), identity + "\n");
}

bool PartIsFrom(const std::string& stateFile, const std::string& identity)
{
    std::ifstream in(PathFromUtf8(stateFile));
    std::string recorded;
    // A missing or unreadable file, or a different first line, gives false, so no part is resumed
    // on doubt.
    return in && std::getline(in, recorded) && recorded == identity;
}

void RecordUploaded(const std::string& stateFile, const std::string& identity)
{
    // Replaces the file, so a later RecordPartOrigin for a new part drops the "uploaded" line.
    WriteFileAtomically(PathFromUtf8(stateFile), identity + "\nuploaded\n");
}

bool WasUploaded(const std::string& stateFile, const std::string& identity)
{
    std::ifstream in(PathFromUtf8(stateFile));
    std::string recorded, uploaded;
    return in && std::getline(in, recorded) && recorded == identity && std::getline(in, uploaded) &&
           uploaded == "uploaded";
}

} // namespace linkhub::transfer
