#pragma once
// An archive as libzip's reader gives it back: for linkhub-pack's tests, and,
// as the host program libzip_read, for the Windows archiver's tests under Wine.
#include <map>
#include <string>

namespace linkhub::test {

struct LibzipEntry {
    std::string data; // the file; with `compressed`, the entry's data decrypted but not decompressed
    int method = 0;   // the compression method under the encryption (8 deflate, 12 bzip2)
};

// Every entry of `archive`, each read with `password` to its end, which makes
// libzip check the authentication code (and, decompressed, the CRC and the
// size). On the first failure `error` names the entry and libzip's complaint
// and the entries read so far are returned.
std::map<std::string, LibzipEntry> ReadWithLibzip(const std::string& archive, const std::string& password,
                                                  bool compressed, std::string& error);

} // namespace linkhub::test
