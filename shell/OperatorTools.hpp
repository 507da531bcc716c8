#pragma once
// The operator's tools beside the resident agent: a check of everything a run
// needs, a dry run, and an archive's verification and restore. None of them
// claims the agent's locks, reads or writes its state, or writes in its
// directory or on the server.
#include "shell/App.hpp"
#include "transfer/FtpConfig.hpp"

#include <filesystem>
#include <string>

namespace linkhub {

class TMainW;

// linkhub --check: one line per check, "ok NAME: detail" or "failed NAME:
// reason"; kExitOk when every check passed, kExitRunError otherwise.
int RunCheck(const Options& options);
// linkhub --dry-run: what one run would do now, as log lines; kExitOk when
// the run would go ahead, kExitRunError when it would fail.
int RunDryRun(const Options& options);
// linkhub verify ARCHIVE / restore ARCHIVE DIR, with the configured archive
// password; kExitOk or kExitRunError with the reason on standard error.
int RunVerify(const Options& options, const std::filesystem::path& archive);
int RunRestore(const Options& options, const std::filesystem::path& archive, const std::filesystem::path& dir);

// ---- shared by the tools

// The settings file a run reads: --config, or linkhub.conf in the agent's directory.
std::filesystem::path SettingsFileOf(const Options& options);
// The [ftp] settings for a session that leaves nothing behind: a server the
// agent remembers doing TLS is held to it, as a run would hold it, but the
// memory is never written.
FtpConfig LookOnlyFtpConfig(const FtpConfig& ftp, const std::string& agentDir);
// Reads what start-up reads into `w` (linkhub.conf, client/LocalUp.Dat,
// client/SyncData.Dat), and nothing else: no lock, no log file, no state.
// Throws as start-up does, naming the file.
void ReadAgentSettings(TMainW& w, const Options& options);

} // namespace linkhub
