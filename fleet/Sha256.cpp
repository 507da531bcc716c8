/*
 * Computes SHA-256 digests with OpenSSL's EVP interface, kept behind an Impl so the header needs
 * no OpenSSL types. A digest is fed by Update, or by UpdateFromFile for a leading part of a file,
 * and is finished once by HexDigest. Sha256OfFile chains these steps for a whole file. OpenSSL
 * failures and read failures are reported by throwing Error.
 */
#include "fleet/Sha256.hpp"

#include "platform/Error.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace linkhub::fleet {

struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
};

// A context that cannot be created or initialised throws here, so a constructed object always
// holds a digest ready for Update.
Sha256::Sha256() : impl_(std::make_unique<Impl>())
{
    impl_->ctx = EVP_MD_CTX_new();
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1)
        throw Error("cannot start a SHA-256 digest");
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::Update(const void* data, std::size_t size)
{
    // A zero-length update returns without calling OpenSSL.
    if (size > 0 && EVP_DigestUpdate(impl_->ctx, data, size) != 1)
        throw Error("SHA-256 digest failed");
}

void Sha256::UpdateFromFile(const std::filesystem::path& file, std::uint64_t bytes)
{
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file.c_str(), "rb"), &std::fclose);
    if (!f)
        throw MakeFileError("cannot read", file.string(), errno);
    // Reads go in 1 MiB pieces. Asking for 2.5 MiB takes reads of 1, 1 and 0.5 MiB, and the last
    // read asks for only what is left.
    std::vector<char> buffer(1 << 20);
    while (bytes > 0) {
        const std::size_t want = bytes < buffer.size() ? static_cast<std::size_t>(bytes) : buffer.size();
        const std::size_t got = std::fread(buffer.data(), 1, want, f.get());
        // If fread returns nothing before `bytes` are used up, it is either a stream error,
        // reported with errno, or end of file, which means the file holds fewer bytes than asked
        // for.
        if (got == 0) {
            if (std::ferror(f.get()))
                throw MakeFileError("cannot read", file.string(), errno);
            throw Error("cannot read " + file.string() + ": it is shorter than expected");
        }
        Update(buffer.data(), got);
        bytes -= got;
    }
}

std::string Sha256::HexDigest()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(impl_->ctx, digest, &length) != 1)
        throw Error("SHA-256 digest failed");
    // Each byte becomes two lower-case hex digits, high nibble first: 0xA7 gives "a7". A 32-byte
    // SHA-256 digest therefore yields 64 characters.
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string Sha256OfFile(const std::filesystem::path& file)
{
    Sha256 sha;
    std::error_code ec;
    // The size is read once, before hashing, and exactly that many bytes are fed. Bytes appended
    // afterwards are left out, and a file that shrank in between makes UpdateFromFile throw.
    const auto size = std::filesystem::file_size(file, ec);
    if (ec)
        throw MakeFileError("cannot read", file.string(), ec.value());
    sha.UpdateFromFile(file, size);
    return sha.HexDigest();
}

} // namespace linkhub::fleet
