#pragma once
// The key derivation and the authentication code of AES-encrypted ZIP
// entries (WinZip's AE-1/AE-2): the password and the entry's salt give, by
// PBKDF2-HMAC-SHA1 over 1000 rounds, the encryption key, the key of the
// entry's code and the 2-byte password verifier; the code is the first 10
// bytes of HMAC-SHA1 over the encrypted bytes (platform/Crypto.hpp).
#include "platform/Crypto.hpp"

namespace linkhub::transfer {

using linkhub::HmacSha1;

constexpr unsigned kZipAesRounds = 1000;

// `outLen` bytes of PBKDF2-HMAC-SHA1 with the archive's 1000 rounds.
inline std::vector<unsigned char> Pbkdf2Sha1(const std::string& password, const unsigned char* salt,
                                             std::size_t saltLen, std::size_t outLen)
{
    return Pbkdf2HmacSha1(password, salt, saltLen, kZipAesRounds, outLen);
}

} // namespace linkhub::transfer
