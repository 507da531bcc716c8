#pragma once
// The key derivation and the authentication code of AES-encrypted ZIP
// entries (WinZip's AE-1/AE-2): the password and the entry's salt give, by
// PBKDF2-HMAC-SHA1 over 1000 rounds, the encryption key, the key of the
// entry's code and the 2-byte password verifier; the code is the first 10
// bytes of HMAC-SHA1 over the encrypted bytes. From the system's crypto
// library, the one libzip encrypts with: libcrypto here, CNG on Windows.
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace linkhub::transfer {

class HmacSha1 {
public:
    HmacSha1(const unsigned char* key, std::size_t n); // throws Error
    ~HmacSha1();
    HmacSha1(const HmacSha1&) = delete;
    HmacSha1& operator=(const HmacSha1&) = delete;
    void Update(const unsigned char* p, std::size_t n);
    std::array<unsigned char, 20> Final();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// `outLen` bytes of PBKDF2-HMAC-SHA1 with the archive's 1000 rounds.
std::vector<unsigned char> Pbkdf2Sha1(const std::string& password, const unsigned char* salt, std::size_t saltLen,
                                      std::size_t outLen);

} // namespace linkhub::transfer
