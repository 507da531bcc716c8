#pragma once
// The names a branch's file may and may not take in the backup set. The agent
// writes some names there itself (the two exports, the archive, its temporary
// files); a branch file is never staged under one of them, and never over a
// file that is waiting there already.
#include <functional>
#include <string>
#include <string_view>

namespace linkhub {

// Dataset files the export writes into the backup set.
inline constexpr std::string_view kExportNames[] = {"gnledger.cds", "items.cds"};

// A temporary name of the agent's writers or of the archiver (".<name>.tmp-…",
// ".<name>.scratch-…"). Staging never gives a branch file such a name, so in
// the backup set one is always a leftover of the agent's own.
bool IsAgentTempName(std::string_view name);

// A name the agent writes into the backup set of `databaseName`, or a name that
// cannot hold a file there ("bak", a Windows device name such as AUX.cds),
// compared without regard to ASCII case.
bool IsReservedName(std::string_view name, std::string_view databaseName);

// Whether the archiver takes a file of this name (it packs the *.cds files,
// whatever the case of the extension: REPORT.CDS and Mixed.Cds too).
bool IsArchivedName(std::string_view name);

// "notes.txt" -> "notes (2).txt", "notes (3).txt", …: the first that is not
// reserved and for which `taken` is false.
std::string DistinctName(const std::string& name, std::string_view databaseName,
                         const std::function<bool(const std::string&)>& taken);

// A name as a log line shows it: control characters, DEL, bytes that are not
// UTF-8 and the backslash escaped (\xNN, \\), so a name can neither break a
// log line nor pass for another.
std::string EscapeName(std::string_view name);

} // namespace linkhub
