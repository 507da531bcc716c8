// The collector's bzip2 decoder against libbz2: any bytes, fed in pieces of
// a size the input chooses, give an error or the bytes libbz2 gives, never a
// crash, a read out of bounds or memory without bound. Where libbz2 takes
// the stream, so must the decoder, and give the same bytes (but for the
// randomised blocks of bzip2 0.9.0 and older, which it refuses by name).
#include "fleet/Bzip2Decode.hpp"

#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kMaxOut = 16u << 20; // past this, no comparison: a bomb

// libbz2's bytes; false when it refuses the stream or gives more than kMaxOut.
bool Reference(const std::uint8_t* data, std::size_t size, std::string& out)
{
    bz_stream b{};
    if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK)
        std::abort();
    std::vector<char> buffer(1 << 16);
    b.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
    b.avail_in = static_cast<unsigned>(size);
    bool ok = false;
    for (;;) {
        b.next_out = buffer.data();
        b.avail_out = static_cast<unsigned>(buffer.size());
        const int rc = BZ2_bzDecompress(&b);
        out.append(buffer.data(), buffer.size() - b.avail_out);
        if (rc == BZ_STREAM_END) {
            ok = b.avail_in == 0;
            break;
        }
        if (rc != BZ_OK || out.size() > kMaxOut || (b.avail_out > 0 && b.avail_in == 0))
            break;
    }
    BZ2_bzDecompressEnd(&b);
    return ok && out.size() <= kMaxOut;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte: how large the pieces are (1 to 8 kB).
    const std::size_t piece = 1 + std::size_t{data[0]} * 32;
    ++data;
    --size;

    std::string ours;
    bool stopped = false;
    const linkhub::fleet::Bzip2Decoder::Sink sink = [&](const unsigned char* p, std::size_t n) {
        ours.append(reinterpret_cast<const char*>(p), n);
        stopped = ours.size() > kMaxOut;
        return !stopped;
    };
    linkhub::fleet::Bzip2Decoder d;
    std::string why;
    for (std::size_t at = 0; at < size && why.empty(); at += piece)
        why = d.Feed(data + at, std::min(piece, size - at), sink);
    if (why.empty())
        why = d.Finish(sink);
    if (stopped)
        return 0;

    std::string want;
    const bool libbz2Takes = Reference(data, size, want);
    if (libbz2Takes && !why.empty() && why.find("randomised") == std::string::npos)
        std::abort(); // refused what libbz2 takes
    if (!libbz2Takes && why.empty())
        std::abort(); // took what libbz2 refuses
    if (why.empty() && ours != want)
        std::abort(); // other bytes than libbz2's
    return 0;
}
