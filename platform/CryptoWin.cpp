// The Windows twin of Crypto: CNG (bcrypt).
#include "platform/Crypto.hpp"

#include "platform/Error.hpp"

#include <algorithm>
#include <windows.h>
#include <bcrypt.h>

namespace linkhub {

// Holds a CNG SHA-1 provider opened in HMAC mode and one hash object keyed when it is created;
// Update and Final both work on hash_.
struct HmacSha1::Impl {
    Impl(const unsigned char* key, std::size_t n)
    {
        // The HMAC flag makes the provider use the key given to BCryptCreateHash; any nonzero
        // NTSTATUS from either call throws. The const_cast is only because the call takes a
        // non-const pointer.
        if (BCryptOpenAlgorithmProvider(&alg_, BCRYPT_SHA1_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0 ||
            BCryptCreateHash(alg_, &hash_, nullptr, 0, const_cast<PUCHAR>(key), static_cast<ULONG>(n), 0) != 0)
            throw Error("cannot start HMAC-SHA1");
    }
    ~Impl()
    {
        // Each handle is released only if it was opened, the hash before the provider it was made
        // from.
        if (hash_)
            BCryptDestroyHash(hash_);
        if (alg_)
            BCryptCloseAlgorithmProvider(alg_, 0);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    void Update(const unsigned char* p, std::size_t n)
    {
        // BCryptHashData takes a ULONG length, so the input goes in pieces of at most 2^30 bytes;
        // e.g. 3 GiB is fed as three 1 GiB calls, and an empty input makes none.
        while (n > 0) {
            const ULONG part = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30));
            if (BCryptHashData(hash_, const_cast<PUCHAR>(p), part, 0) != 0)
                throw Error("HMAC-SHA1 failed");
            p += part;
            n -= part;
        }
    }
    std::array<unsigned char, 20> Final()
    {
        std::array<unsigned char, 20> out{};
        // The 20-byte buffer is the SHA-1 size, and a status other than 0 throws.
        if (BCryptFinishHash(hash_, out.data(), static_cast<ULONG>(out.size()), 0) != 0)
            throw Error("HMAC-SHA1 failed");
        return out;
    }

    BCRYPT_ALG_HANDLE alg_ = nullptr;
    BCRYPT_HASH_HANDLE hash_ = nullptr;
};

std::vector<unsigned char> Pbkdf2HmacSha1(const std::string& password, const unsigned char* salt, std::size_t saltLen,
                                          unsigned rounds, std::size_t outLen)
{
    BCRYPT_ALG_HANDLE alg = nullptr;
    std::vector<unsigned char> out(outLen);
    NTSTATUS st = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    if (st == 0)
        st = BCryptDeriveKeyPBKDF2(alg, reinterpret_cast<PUCHAR>(const_cast<char*>(password.data())),
                                   static_cast<ULONG>(password.size()), const_cast<PUCHAR>(salt),
                                   static_cast<ULONG>(saltLen), rounds, out.data(), static_cast<ULONG>(outLen), 0);
    // The provider is closed whether or not the derivation worked, before the status is checked,
    // so a failure throws with no handle left open.
    if (alg)
        BCryptCloseAlgorithmProvider(alg, 0);
    if (st != 0)
        throw Error("cannot derive a key by PBKDF2-HMAC-SHA1");
    return out;
}

// The public class forwards each call to Impl, made once here and owned by impl_, so no CNG type
// appears in the header.
HmacSha1::HmacSha1(const unsigned char* key, std::size_t n) : impl_(std::make_unique<Impl>(key, n)) {}
HmacSha1::~HmacSha1() = default;
void HmacSha1::Update(const unsigned char* p, std::size_t n) { impl_->Update(p, n); }
std::array<unsigned char, 20> HmacSha1::Final() { return impl_->Final(); }

} // namespace linkhub
