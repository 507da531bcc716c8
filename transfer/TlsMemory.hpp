#pragma once
// Servers that did TLS with the agent once. With "tls = try" a server that
// answers AUTH TLS with an error gets the password in clear; so does anyone in
// the path who forges that error. Once a server did TLS, the agent requires it
// of that server from then on (a refusal fails the login, the password is not
// sent). The memory is a small file in the agent's directory, one "host:port"
// a line; deleting it makes the agent forget (for a server that dropped TLS
// for good).
#include <string>

namespace linkhub::transfer {

// The file's name in the agent's directory.
inline constexpr const char* kTlsMemoryFile = "ftp-tls-servers";

// Whether `file` lists `hostPort`. A missing or unreadable file lists nothing.
bool TlsSeenBefore(const std::string& file, const std::string& hostPort);

// Adds `hostPort` to `file` (written atomically). Never throws: a file that
// cannot be written is reported on standard error, and the next TLS login
// tries again.
void RememberTls(const std::string& file, const std::string& hostPort);

} // namespace linkhub::transfer
