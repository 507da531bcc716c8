#pragma once
// Writes AES-encrypted ZIP archives byte by byte, for archives no archiver
// would make: names with "..", lying sizes, wrong CRCs, overlapping entries,
// decompression bombs. Written from the format, apart from the verifier's
// code, so each checks the other (the tests run `7z t` on its sound output).
#include "transfer/ZipCrypto.hpp"

#include <bzlib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace linkhub::test {

struct CraftEntry {
    std::string name;
    std::string data;             // the file's bytes (unless `compressed` is given)
    std::uint16_t method = 8;     // 0 stored, 8 deflate, 12 bzip2
    std::uint16_t aesVersion = 2; // AE-1 carries the CRC, AE-2 a zero
    bool encrypt = true;
    std::optional<std::string> compressed;     // the compressed bytes as they are, for `method`
    std::optional<std::uint64_t> declaredSize; // what the headers say, instead of data.size()
    std::optional<std::uint32_t> declaredCrc;  // instead of the data's CRC (AE-1, or not encrypted)
    bool zip64 = false;                        // sizes and offset in ZIP64 fields

    CraftEntry(std::string n, std::string d) : name(std::move(n)), data(std::move(d)) {}
    CraftEntry& Method(std::uint16_t m)
    {
        method = m;
        return *this;
    }
    CraftEntry& Ae(std::uint16_t v)
    {
        aesVersion = v;
        return *this;
    }
    CraftEntry& Plain()
    {
        encrypt = false;
        return *this;
    }
    CraftEntry& Compressed(std::string c)
    {
        compressed = std::move(c);
        return *this;
    }
    CraftEntry& Declared(std::uint64_t n)
    {
        declaredSize = n;
        return *this;
    }
    CraftEntry& Crc(std::uint32_t c)
    {
        declaredCrc = c;
        return *this;
    }
    CraftEntry& Zip64()
    {
        zip64 = true;
        return *this;
    }
};

inline void Put16(std::string& s, std::uint32_t v)
{
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
}
inline void Put32(std::string& s, std::uint32_t v)
{
    Put16(s, v & 0xffff);
    Put16(s, v >> 16);
}
inline void Put64(std::string& s, std::uint64_t v)
{
    Put32(s, static_cast<std::uint32_t>(v));
    Put32(s, static_cast<std::uint32_t>(v >> 32));
}

inline std::string RawDeflate(const std::string& data)
{
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, data.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline std::string Bzip2(const std::string& data, int blockSize100k = 9)
{
    unsigned int len = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
    std::string out(len, '\0');
    if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                 static_cast<unsigned int>(data.size()), blockSize100k, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
    out.resize(len);
    return out;
}

// `count` megabytes of zeros as raw deflate, in about a kilobyte per
// megabyte: one megabyte compressed with a full flush leaves the stream byte
// aligned with nothing remembered, so the same bytes stand for every
// megabyte; an empty final block closes it.
inline std::string DeflatedZeros(std::size_t megabytes)
{
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    const std::string zeros(1u << 20, '\0');
    std::string piece(64 * 1024, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = reinterpret_cast<Bytef*>(piece.data());
    z.avail_out = static_cast<uInt>(piece.size());
    if (deflate(&z, Z_FULL_FLUSH) != Z_OK || z.avail_in != 0)
        throw std::runtime_error("deflate");
    piece.resize(piece.size() - z.avail_out);
    deflateEnd(&z);
    std::string out;
    for (std::size_t i = 0; i < megabytes; ++i)
        out += piece;
    out += std::string("\x03\x00", 2); // a final fixed-Huffman block with no data
    return out;
}

// `count` copies of `blockMegabytes` of zeros as one bzip2 stream: one
// block is compressed, its bits repeated, and the stream's combined CRC made
// from the repeated block CRC.
inline std::string Bzip2Zeros(std::size_t blockMegabytes, std::size_t count)
{
    const std::string one = Bzip2(std::string(blockMegabytes << 20, '\0'), 9);
    auto bit = [&](std::size_t i) { return (static_cast<unsigned char>(one[i / 8]) >> (7 - i % 8)) & 1u; };
    auto bits = [&](std::size_t at, int n) {
        std::uint64_t v = 0;
        for (int k = 0; k < n; ++k)
            v = v << 1 | bit(at + static_cast<std::size_t>(k));
        return v;
    };
    const std::size_t total = one.size() * 8;
    std::size_t eos = 0; // where the end-of-stream mark starts
    for (std::size_t at = total - 80; at + 80 > total - 8; --at)
        if (bits(at, 48) == 0x177245385090ull) {
            eos = at;
            break;
        }
    if (eos == 0 || bits(32, 48) != 0x314159265359ull)
        throw std::runtime_error("unexpected bzip2 layout");
    const auto blockCrc = static_cast<std::uint32_t>(bits(32 + 48, 32));
    // The block is the single block's bits, from its magic to the end mark.
    std::string out = one.substr(0, 4);
    unsigned char acc = 0;
    int filled = 0;
    auto put = [&](unsigned b) {
        acc = static_cast<unsigned char>(acc << 1 | b);
        if (++filled == 8) {
            out += static_cast<char>(acc);
            acc = 0;
            filled = 0;
        }
    };
    std::uint32_t combined = 0;
    for (std::size_t c = 0; c < count; ++c) {
        for (std::size_t i = 32; i < eos; ++i)
            put(bit(i));
        combined = ((combined << 1) | (combined >> 31)) ^ blockCrc;
    }
    for (int k = 47; k >= 0; --k)
        put(static_cast<unsigned>((0x177245385090ull >> k) & 1));
    for (int k = 31; k >= 0; --k)
        put((combined >> k) & 1u);
    while (filled != 0)
        put(0);
    return out;
}

// WinZip's AES counter mode, little-endian counter from 1.
inline void AesCtrXor(const unsigned char* key, std::size_t keyBytes, std::string& data)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* cipher = keyBytes == 16   ? EVP_aes_128_ecb()
                               : keyBytes == 24 ? EVP_aes_192_ecb()
                                                : EVP_aes_256_ecb();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    unsigned char block[16], stream[16];
    for (std::size_t at = 0, counter = 1; at < data.size(); at += 16, ++counter) {
        for (int i = 0; i < 16; ++i)
            block[i] = i < 8 ? static_cast<unsigned char>(static_cast<std::uint64_t>(counter) >> (8 * i))
                             : static_cast<unsigned char>(0);
        int n = 0;
        EVP_EncryptUpdate(ctx, stream, &n, block, 16);
        for (std::size_t i = 0; i < 16 && at + i < data.size(); ++i)
            data[at + i] = static_cast<char>(data[at + i] ^ stream[i]);
    }
    EVP_CIPHER_CTX_free(ctx);
}

// A whole archive of `entries` (AES-256), in order, with a central directory;
// `zip64End`: its end in ZIP64 records, the classic one's fields all full.
inline std::string CraftZip(const std::vector<CraftEntry>& entries, const std::string& password, bool zip64End = false)
{
    std::string out, central;
    for (const CraftEntry& e : entries) {
        const std::string packedData = e.compressed     ? *e.compressed
                                       : e.method == 8  ? RawDeflate(e.data)
                                       : e.method == 12 ? Bzip2(e.data)
                                                        : e.data;
        const std::uint32_t realCrc = static_cast<std::uint32_t>(
            crc32_z(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size()));
        std::string body;
        std::uint32_t crc = e.declaredCrc.value_or(realCrc);
        if (e.encrypt) {
            unsigned char salt[16];
            RAND_bytes(salt, sizeof salt);
            const auto keys = transfer::Pbkdf2Sha1(password, salt, 16, 66);
            std::string enc = packedData;
            AesCtrXor(keys.data(), 32, enc);
            transfer::HmacSha1 mac(&keys[32], 32);
            mac.Update(reinterpret_cast<const unsigned char*>(enc.data()), enc.size());
            const auto code = mac.Final();
            body.assign(reinterpret_cast<const char*>(salt), 16);
            body.append(reinterpret_cast<const char*>(&keys[64]), 2);
            body += enc;
            body.append(reinterpret_cast<const char*>(code.data()), 10);
            if (e.aesVersion == 2 && !e.declaredCrc)
                crc = 0;
        } else {
            body = packedData;
        }
        const std::uint64_t size = e.declaredSize.value_or(e.data.size());
        const std::uint64_t offset = out.size();
        std::string aesExtra;
        if (e.encrypt) {
            Put16(aesExtra, 0x9901);
            Put16(aesExtra, 7);
            Put16(aesExtra, e.aesVersion);
            aesExtra += "AE";
            aesExtra += '\x03';
            Put16(aesExtra, e.method);
        }
        const std::uint16_t method = e.encrypt ? 99 : e.method;
        const std::uint16_t flags = e.encrypt ? 1 : 0;
        auto header = [&](std::string& s, bool centralRecord) {
            std::string extra;
            if (e.zip64) {
                Put16(extra, 0x0001);
                Put16(extra, centralRecord ? 24 : 16);
                Put64(extra, size);
                Put64(extra, body.size());
                if (centralRecord)
                    Put64(extra, offset);
            }
            extra += aesExtra;
            const std::uint32_t full = 0xffffffff;
            Put32(s, centralRecord ? 0x02014b50 : 0x04034b50);
            if (centralRecord)
                Put16(s, 0x033f);
            Put16(s, e.zip64 ? 45 : 51);
            Put16(s, flags);
            Put16(s, method);
            Put32(s, 0x5a210000); // a time and date
            Put32(s, crc);
            Put32(s, e.zip64 ? full : static_cast<std::uint32_t>(body.size()));
            Put32(s, e.zip64 ? full : static_cast<std::uint32_t>(size));
            Put16(s, static_cast<std::uint32_t>(e.name.size()));
            Put16(s, static_cast<std::uint32_t>(extra.size()));
            if (centralRecord) {
                Put16(s, 0); // comment
                Put16(s, 0); // disk
                Put16(s, 0); // internal attributes
                Put32(s, 0); // external attributes
                Put32(s, e.zip64 ? full : static_cast<std::uint32_t>(offset));
            }
            s += e.name;
            s += extra;
        };
        header(out, false);
        out += body;
        header(central, true);
    }
    const std::uint64_t dirAt = out.size();
    out += central;
    if (zip64End) {
        const std::uint64_t endAt = out.size();
        Put32(out, 0x06064b50);
        Put64(out, 44);
        Put16(out, 45);
        Put16(out, 45);
        Put32(out, 0);
        Put32(out, 0);
        Put64(out, entries.size());
        Put64(out, entries.size());
        Put64(out, central.size());
        Put64(out, dirAt);
        Put32(out, 0x07064b50);
        Put32(out, 0);
        Put64(out, endAt);
        Put32(out, 1);
    }
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, zip64End ? 0xffff : static_cast<std::uint32_t>(entries.size()));
    Put16(out, zip64End ? 0xffff : static_cast<std::uint32_t>(entries.size()));
    Put32(out, zip64End ? 0xffffffff : static_cast<std::uint32_t>(central.size()));
    Put32(out, zip64End ? 0xffffffff : static_cast<std::uint32_t>(dirAt));
    Put16(out, 0);
    return out;
}

} // namespace linkhub::test
