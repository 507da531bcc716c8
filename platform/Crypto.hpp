#pragma once
// HMAC-SHA1 and PBKDF2-HMAC-SHA1 from the system's crypto library, the one
// libzip encrypts with: libcrypto on Linux (CryptoPosix.cpp), CNG on Windows
// (CryptoWin.cpp).
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace linkhub {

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

// `outLen` bytes of PBKDF2-HMAC-SHA1 over `rounds` rounds. Throws Error.
std::vector<unsigned char> Pbkdf2HmacSha1(const std::string& password, const unsigned char* salt, std::size_t saltLen,
                                          unsigned rounds, std::size_t outLen);

} // namespace linkhub
