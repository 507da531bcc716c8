// What bzip2's block size and linkhub-pack's pieces cost: the compressed size
// and the compressor's CPU time (one thread) of a file for each libbz2 block
// size (whole file, one stream), and at 900 kB blocks for pieces of the sizes
// given (each piece ends in a block of its own, as linkhub-pack cuts them).
// The last column is pack time on two cores plus upload at 4 Mbit/s.
//
//   bench_bzip2_curve FILE [PIECE_KB...]   (default pieces: 900 2700 8100)
#include "Bzip2Blocks.hpp"

#include <bzlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

double CpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::size_t Whole(const std::string& in, int level)
{
    std::vector<char> out(in.size() + in.size() / 100 + 600);
    auto n = static_cast<unsigned>(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(in.data()), static_cast<unsigned>(in.size()), level,
                                 0, 0) != BZ_OK)
        std::abort();
    return n;
}

std::size_t Pieces(const std::string& in, std::size_t piece)
{
    linkhub::pack::Bzip2Joiner joiner;
    std::size_t total = 0;
    for (std::size_t off = 0; off < in.size(); off += piece) {
        for (const auto& b : linkhub::pack::CompressBzip2Blocks(in.data() + off, std::min(piece, in.size() - off)))
            joiner.Append(b);
        total += joiner.Take().size();
    }
    joiner.Finish();
    return total + joiner.Take().size();
}

void Row(const char* what, int level, std::size_t pieceKb, std::size_t bytes, double cpu, std::size_t size)
{
    std::printf("%-8s %5d %8zu %12zu %8.4f %8.2f %10.1f\n", what, level, pieceKb, bytes,
                static_cast<double>(bytes) / static_cast<double>(size), cpu,
                cpu / 2 + static_cast<double>(bytes) * 8 / 4e6);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_bzip2_curve FILE [PIECE_KB...]\n");
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    const std::string in((std::istreambuf_iterator<char>(f)), {});
    std::vector<std::size_t> pieces;
    for (int i = 2; i < argc; ++i)
        pieces.push_back(static_cast<std::size_t>(std::atol(argv[i])));
    if (pieces.empty())
        pieces = {900, 2700, 8100};
    std::printf("%s: %zu bytes\n%-8s %5s %8s %12s %8s %8s %10s\n", argv[1], in.size(), "what", "level", "piece_kB",
                "bytes", "ratio", "cpu_s", "pack+4Mb_s");
    for (const int level : {1, 3, 5, 7, 9}) {
        const double t0 = CpuSeconds();
        const std::size_t n = Whole(in, level);
        Row("whole", level, 0, n, CpuSeconds() - t0, in.size());
    }
    for (const std::size_t kb : pieces) {
        const double t0 = CpuSeconds();
        const std::size_t n = Pieces(in, kb * 1000);
        Row("pieces", 9, kb, n, CpuSeconds() - t0, in.size());
    }
    return 0;
}
