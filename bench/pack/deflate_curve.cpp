// What cutting a file into independently compressed chunks costs: the
// compressed size and the compressor's CPU time (one thread) of each
// file for libdeflate levels and chunk sizes, against the whole file in one
// buffer and against zlib's chunks primed with the preceding 32 KiB.
//
//   bench_deflate_curve FILE [LEVELS] [CHUNK_MIB...]
//     LEVELS: comma-separated libdeflate levels (default 6,9,12)
//     CHUNK_MIB: chunk sizes in MiB (default 4 8 16 32; 0 = whole file)
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

double CpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Bytes one entry takes with each chunk compressed on its own: every chunk
// but the last also needs its final-block bit cleared and an empty stored
// block (at most 5 bytes) to end byte-aligned.
std::size_t LibdeflateChunks(const std::string& in, int level, std::size_t chunk)
{
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    std::vector<char> out(libdeflate_deflate_compress_bound(c, chunk));
    std::size_t total = 0;
    for (std::size_t off = 0; off < in.size(); off += chunk) {
        const std::size_t n = std::min(chunk, in.size() - off);
        total += libdeflate_deflate_compress(c, in.data() + off, n, out.data(), out.size());
        if (off + n < in.size())
            total += 5;
    }
    libdeflate_free_compressor(c);
    return total;
}

std::size_t ZlibChunks(const std::string& in, int level, std::size_t chunk)
{
    std::size_t total = 0;
    std::vector<unsigned char> out;
    for (std::size_t off = 0; off < in.size(); off += chunk) {
        const std::size_t n = std::min(chunk, in.size() - off);
        z_stream zs{};
        deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        const std::size_t dict = std::min<std::size_t>(off, 32768);
        if (dict > 0)
            deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(in.data() + off - dict), static_cast<uInt>(dict));
        out.resize(deflateBound(&zs, static_cast<uLong>(n)) + 16);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + off));
        zs.avail_in = static_cast<uInt>(n);
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        deflate(&zs, off + n == in.size() ? Z_FINISH : Z_SYNC_FLUSH);
        total += out.size() - zs.avail_out;
        deflateEnd(&zs);
    }
    return total;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_deflate_curve FILE [LEVELS] [CHUNK_MIB...]\n");
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    const std::string in((std::istreambuf_iterator<char>(f)), {});
    std::vector<int> levels{6, 9, 12};
    if (argc > 2) {
        levels.clear();
        std::stringstream ss(argv[2]);
        for (std::string x; std::getline(ss, x, ',');)
            levels.push_back(std::atoi(x.c_str()));
    }
    std::vector<std::size_t> chunks;
    for (int i = 3; i < argc; ++i)
        chunks.push_back(static_cast<std::size_t>(std::atoi(argv[i])) << 20);
    if (chunks.empty())
        chunks = {0, 4u << 20, 8u << 20, 16u << 20, 32u << 20};

    std::printf("%s: %zu bytes\n%-10s %6s %9s %14s %8s %9s\n", argv[1], in.size(), "engine", "level", "chunk_MiB",
                "bytes", "ratio", "cpu_s");
    for (const std::size_t chunk : chunks) {
        const std::size_t c = chunk == 0 ? in.size() : chunk;
        for (const int level : levels) {
            const double t0 = CpuSeconds();
            const std::size_t n = LibdeflateChunks(in, level, c);
            const double t = CpuSeconds() - t0;
            std::printf("%-10s %6d %9zu %14zu %8.4f %9.2f\n", "libdeflate", level, chunk >> 20, n,
                        static_cast<double>(n) / static_cast<double>(in.size()), t);
            std::fflush(stdout);
        }
    }
    for (const int level : {6, 9}) {
        const double t0 = CpuSeconds();
        const std::size_t n = ZlibChunks(in, level, 4u << 20);
        const double t = CpuSeconds() - t0;
        std::printf("%-10s %6d %9d %14zu %8.4f %9.2f\n", "zlib+dict", level, 4, n,
                    static_cast<double>(n) / static_cast<double>(in.size()), t);
    }
    return 0;
}
