// How much a clerk's CPU-bound program slows down while an archiver works
// beside it: the same fixed piece of work (one thread) timed alone and with
// the archiver running, the archiver started the way the agent starts it
// (StartSupervised, at the priority given). Runs alternate, so a machine whose
// load drifts weighs on every kind alike.
//
//   bench_priority DATA_DIR WORK_DIR PACK ROUNDS [WORK_UNITS]
//
// DATA_DIR holds gnledger.cds and items.cds (bench/pack/make-datasets.py);
// PACK is linkhub-pack. Prints each timing and, for each kind, the median
// slowdown against the median of the runs alone and the median of the ratios
// to the run alone just before it (which follows a drifting load better).
#include "platform/Process.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using linkhub::Priority;

namespace {

std::uint64_t g_units = 40;

// The foreground program: integer mixing, no memory traffic, one thread.
// Wall-clock seconds it took.
double Foreground()
{
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::uint64_t i = 0; i < g_units * 10'000'000ull; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
    }
    // Keeps the loop from being optimised away.
    if (x == 42)
        std::puts("");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Archiver {
    std::string name;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    Priority priority;
};

// Foreground() while `a` runs; -1 when the archiver ended before it.
double Beside(const Archiver& a, const fs::path& work)
{
    const linkhub::SupervisionFiles files{(work / "archiver.lock").string(), (work / "archiver.log").string(),
                                          (work / "archiver.result").string()};
    fs::remove(files.result);
    for (const char* out : {"lp.r", "7z.zip"})
        fs::remove(work / out);
    if (linkhub::OpResult r = linkhub::StartSupervised(a.argv, files, a.env, a.priority); !r) {
        std::fprintf(stderr, "%s: %s\n", a.name.c_str(), r.why.c_str());
        std::exit(1);
    }
    // Let it get to work: reading and compressing, every thread busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double t = Foreground();
    const bool early = fs::exists(files.result);
    while (!fs::exists(files.result))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Its helper lets go of the lock a moment after writing the result.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return early ? -1 : t;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fputs("usage: bench_priority DATA_DIR WORK_DIR PACK ROUNDS [WORK_UNITS]\n", stderr);
        return 2;
    }
    const fs::path data = argv[1], work = argv[2];
    const std::string pack = argv[3];
    const int rounds = std::atoi(argv[4]);
    if (argc > 5)
        g_units = std::strtoull(argv[5], nullptr, 10);
    const auto sevenZip = linkhub::FindProgram("7z", "");
    if (!sevenZip) {
        std::fputs("7z is not installed (p7zip-full)\n", stderr);
        return 1;
    }
    const std::string gn = (data / "gnledger.cds").string(), items = (data / "items.cds").string();
    const std::vector<Archiver> kinds = {
        {"linkhub-pack low",
         {pack, "a", "-p", (work / "lp.r").string(), gn, items},
         {"LINKHUB_ARCHIVE_PASSWORD=bench"},
         Priority::Low},
        {"linkhub-pack normal",
         {pack, "a", "-p", (work / "lp.r").string(), gn, items},
         {"LINKHUB_ARCHIVE_PASSWORD=bench"},
         Priority::Normal},
        {"7z normal",
         {*sevenZip, "a", "-tzip", "-mem=AES256", "-mx=5", "-pbench", (work / "7z.zip").string(), gn, items},
         {},
         Priority::Normal},
    };
    std::vector<double> alone;
    std::map<std::string, std::vector<double>> beside, ratio;
    for (int r = 0; r < rounds; ++r) {
        for (const Archiver& a : kinds) {
            const double t0 = Foreground();
            alone.push_back(t0);
            std::printf("round %d: alone %.2f s\n", r + 1, t0);
            const double t = Beside(a, work);
            if (t < 0) {
                std::printf("round %d: %s ended before the foreground work: use more data\n", r + 1, a.name.c_str());
                continue;
            }
            beside[a.name].push_back(t);
            ratio[a.name].push_back(t / t0);
            std::printf("round %d: beside %s %.2f s\n", r + 1, a.name.c_str(), t);
            std::fflush(stdout);
        }
    }
    const double base = Median(alone);
    std::printf("\nforeground work alone: median %.2f s of %zu runs\n", base, alone.size());
    for (const Archiver& a : kinds) {
        const auto& v = beside[a.name];
        if (v.empty())
            continue;
        const double m = Median(v);
        std::printf(
            "beside %-20s median %.2f s of %zu runs: slower by %.1f %%; paired with the run alone "
            "before it: slower by %.1f %%\n",
            a.name.c_str(), m, v.size(), (m / base - 1) * 100, (Median(ratio[a.name]) - 1) * 100);
    }
    return 0;
}
