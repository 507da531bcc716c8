// The POSIX twin of Crypto: libcrypto (OpenSSL).
#include "platform/Crypto.hpp"

#include "platform/Error.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace linkhub {

// Holds the OpenSSL MAC algorithm and its context; the context is bound to SHA-1 and the key once,
// in the constructor, so Update and Final need no further setup and share that one context.
struct HmacSha1::Impl {
    Impl(const unsigned char* key, std::size_t n)
    {
        mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        // A failed fetch leaves ctx_ null, which the check below turns into an Error before any
        // use.
        ctx_ = mac_ ? EVP_MAC_CTX_new(mac_) : nullptr;
        // OSSL_PARAM_construct_utf8_string takes a non-const char buffer, hence the array; a size
        // of 0 lets OpenSSL take the length with strlen.
        char digest[] = "SHA1";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        if (ctx_ == nullptr || EVP_MAC_init(ctx_, key, n, params) != 1)
            throw Error("cannot start HMAC-SHA1");
    }
    ~Impl()
    {
        EVP_MAC_CTX_free(ctx_);
        EVP_MAC_free(mac_);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    void Update(const unsigned char* p, std::size_t n)
    {
        if (EVP_MAC_update(ctx_, p, n) != 1)
            throw Error("HMAC-SHA1 failed");
    }
    std::array<unsigned char, 20> Final()
    {
        std::array<unsigned char, 20> out{};
        std::size_t len = 0;
        // SHA-1 gives 20 bytes; any other length reported by OpenSSL is treated as a failure
        // rather than returned as a short result.
        if (EVP_MAC_final(ctx_, out.data(), &len, out.size()) != 1 || len != out.size())
            throw Error("HMAC-SHA1 failed");
        return out;
    }

    EVP_MAC* mac_ = nullptr;
    EVP_MAC_CTX* ctx_ = nullptr;
};

std::vector<unsigned char> Pbkdf2HmacSha1(const std::string& password, const unsigned char* salt, std::size_t saltLen,
                                          unsigned rounds, std::size_t outLen)
{
    std::vector<unsigned char> out(outLen);
    // The lengths are passed as int, as this OpenSSL call takes them; e.g. outLen 32 fills the
    // 32-byte vector in one call, and a return other than 1 throws and drops it.
    if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt, static_cast<int>(saltLen),
                               rounds, static_cast<int>(outLen), out.data()) != 1)
        throw Error("cannot derive a key by PBKDF2-HMAC-SHA1");
    return out;
}

// The public class forwards each call to Impl, made once here and owned by impl_, so no OpenSSL
// type appears in the header.
HmacSha1::HmacSha1(const unsigned char* key, std::size_t n) : impl_(std::make_unique<Impl>(key, n)) {}
HmacSha1::~HmacSha1() = default;
void HmacSha1::Update(const unsigned char* p, std::size_t n) { impl_->Update(p, n); }
std::array<unsigned char, 20> HmacSha1::Final() { return impl_->Final(); }

} // namespace linkhub
