#pragma once
// The agent holds the FTP, database and archive passwords in memory; a core
// file of a crash would hold them too, readable by whoever reads the core.

namespace linkhub {

// Turns core dumps off for this process (RLIMIT_CORE 0, not dumpable, which
// also keeps other users' debuggers out). Programs it starts get RLIMIT_CORE
// 0 as well. Never throws: a failure is reported on standard error.
void DisableCoreDumps();

} // namespace linkhub
