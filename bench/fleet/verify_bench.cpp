// Verifies archives the way the fleet does, a batch at a time on several
// threads, and prints the outcome of each, the wall time, the throughput and
// the process's peak resident memory.
//
//   fleet_verify_bench [-jTHREADS] ARCHIVE...    (password in LINKHUB_BENCH_PASSWORD)
//   fleet_verify_bench --make DIR MB              (writes DIR/gnledger.cds and DIR/items.cds)
//
// --make writes export-shaped packets through the store's writer, 70 % of MB
// in gnledger rows and 30 % in items rows: numbers, dates, amounts and Arabic
// text from a small vocabulary, as the branches' tables hold them.
#include "fleet/ArchiveVerify.hpp"
#include "store/PacketWriter.hpp"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using linkhub::store::FieldDef;
using linkhub::store::FieldKind;

// Fills only name, kind and size; the size is the width of a String field and stays 0 for the
// fixed-width kinds.
FieldDef Def(const char* name, FieldKind kind, std::uint32_t size = 0)
{
    FieldDef d;
    d.name = name;
    d.kind = kind;
    d.size = size;
    return d;
}

// Vocabulary for the gnledger notes column; Words() draws from it with repetition, so a note may
// repeat a word.
const char* const kWords[] = {"قيد",    "يومية",   "مبيعات", "مشتريات", "نقدية",   "صندوق",  "بنك",
                              "عميل",   "مورد",    "خصم",    "ضريبة",   "فاتورة",  "مرتجع",  "تسوية",
                              "رصيد",   "افتتاحي", "شيك",    "تحويل",   "مصروفات", "رواتب",  "إيجار",
                              "كهرباء", "صيانة",   "نقل",    "عمولة",   "فرع",     "الرياض", "جدة"};
const char* const kItems[] = {"أرز",  "سكر", "زيت", "شاي", "قهوة",  "حليب",
                              "دقيق", "ملح", "عدس", "فول", "صابون", "كرتون"};
const char* const kUnits[] = {"حبة", "كرتون", "كيلو", "لتر", "علبة"};

// Returns between least and most words from `from`, joined by single spaces with none leading or
// trailing.
template <std::size_t N>
std::string Words(std::mt19937& rng, const char* const (&from)[N], int least, int most)
{
    std::string s;
    // The count is uniform over least..most: with least 2 and most 6, rng() % 5 gives 0..4, so n
    // is 2..6.
    const int n = least + static_cast<int>(rng() % static_cast<unsigned>(most - least + 1));
    for (int i = 0; i < n; ++i)
        s += (i ? " " : "") + std::string(from[rng() % N]);
    return s;
}

void Make(const std::filesystem::path& dir, double megabytes)
{
    std::filesystem::create_directories(dir);
    // A fixed seed, so every --make run with the same MB draws the same sequence of rows.
    std::mt19937 rng(21);
    // A value in [lo, hi) in steps of (hi - lo) / 1e6, rounded to cents: for lo -50000, hi 50000
    // and a draw of 250000, it gives -50000 + 100000 * 0.25 = -25000.00.
    auto money = [&](double lo, double hi) {
        return std::round((lo + (hi - lo) * static_cast<double>(rng() % 1000000) / 1e6) * 100) / 100;
    };
    {
        // The braces end this writer before the items writer, also named w, is made.
        linkhub::store::PacketWriter w(dir / "gnledger.cds",
                                       {Def("act_no", FieldKind::Int32), Def("branch", FieldKind::Int32),
                                        Def("act_date", FieldKind::Date), Def("amount", FieldKind::Currency),
                                        Def("vat", FieldKind::Float), Def("ref", FieldKind::String, 20),
                                        Def("notes", FieldKind::String, 120), Def("period", FieldKind::Int16)},
                                       {});
        // Decimal megabytes: MB 10 gives 7,000,000 bytes, and at 60 bytes a row the loop writes
        // rows 1..116,666, since 116,667 * 60 exceeds the target.
        const auto target = static_cast<std::uintmax_t>(megabytes * 0.7 * 1e6);
        // About 60 bytes a row.
        for (std::int64_t n = 1; static_cast<std::uintmax_t>(n) * 60 < target; ++n) {
            // No field names are passed, so the Set calls follow the order of the field list
            // above.
            w.BeginRow();
            w.SetInt(n);
            w.SetInt(1 + rng() % 40);
            // Years 2021..2025; days stop at 28 so every month gives a valid date.
            w.SetDate(linkhub::store::Date{2021 + static_cast<int>(rng() % 5), 1 + static_cast<int>(rng() % 12),
                                           1 + static_cast<int>(rng() % 28)});
            w.SetDouble(money(-50000, 50000));
            w.SetDouble(money(0, 1000));
            // Ranges from "1000-0" to "1299-399", well inside the 20-character ref.
            w.SetText(std::to_string(1000 + rng() % 300) + "-" + std::to_string(rng() % 400));
            w.SetText(Words(rng, kWords, 2, 6));
            w.SetInt(1 + rng() % 12);
            w.EndRow();
        }
        w.Commit();
    }
    linkhub::store::PacketWriter w(dir / "items.cds",
                                   {Def("mt_no", FieldKind::Int32), Def("barcode", FieldKind::String, 13),
                                    Def("mt_name", FieldKind::String, 80), Def("unit", FieldKind::String, 10),
                                    Def("price", FieldKind::Currency), Def("cost", FieldKind::Currency),
                                    Def("qty", FieldKind::Int32)},
                                   {});
    const auto target = static_cast<std::uintmax_t>(megabytes * 0.3 * 1e6);
    // Items take 30 % at about 55 bytes a row: MB 10 gives 3,000,000 bytes and rows 1..54,545.
    for (std::int64_t n = 1; static_cast<std::uintmax_t>(n) * 55 < target; ++n) {
        w.BeginRow();
        w.SetInt(n);
        // Seven digits, 1000000..9999998, inside the 13-character barcode.
        w.SetText(std::to_string(1000000 + rng() % 8999999));
        w.SetText(Words(rng, kItems, 1, 4));
        // kUnits has five entries, matching the % 5.
        w.SetText(kUnits[rng() % 5]);
        w.SetDouble(money(1, 900));
        w.SetDouble(money(1, 700));
        w.SetInt(rng() % 5000);
        w.EndRow();
    }
    w.Commit();
}

} // namespace

int main(int argc, char** argv)
{
    // --make needs exactly three arguments; an MB that atof reads as 0 makes both targets 0, so
    // neither loop writes a row.
    if (argc == 4 && std::string(argv[1]) == "--make") {
        Make(argv[2], std::atof(argv[3]));
        return 0;
    }
    unsigned threads = 2;
    std::vector<std::filesystem::path> archives;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Any argument starting with -j sets the thread count; "-j0" or "-jx" reads as 0 and
        // becomes 1. Every other argument, "--make" included, is taken as an archive path.
        if (a.rfind("-j", 0) == 0)
            threads = static_cast<unsigned>(std::max(1, std::atoi(a.c_str() + 2)));
        else
            archives.emplace_back(a);
    }
    const char* password = std::getenv("LINKHUB_BENCH_PASSWORD");
    // Only an unset variable is refused; an empty password is passed on.
    if (archives.empty() || password == nullptr) {
        std::fprintf(stderr, "usage: LINKHUB_BENCH_PASSWORD=... fleet_verify_bench [-jTHREADS] ARCHIVE...\n");
        return 2;
    }
    // Shared work index: each thread claims the next archive with next++, so each archive is
    // verified once, and lines print in order of completion.
    std::atomic<std::size_t> next{0};
    std::atomic<int> failed{0};
    std::mutex printing;
    // Archive sizes are summed before timing starts; a missing archive makes file_size throw here,
    // before any verification.
    std::uint64_t bytes = 0;
    for (const auto& a : archives)
        bytes += std::filesystem::file_size(a);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (std::size_t i; (i = next++) < archives.size();) {
                const auto v = linkhub::fleet::VerifyArchive(archives[i], password);
                // Held across the count and the printf so lines from different threads do not
                // interleave.
                std::lock_guard lock(printing);
                if (!v.ok)
                    ++failed;
                // A row count the verifier did not supply prints as -1; the reason is printed only
                // for a failed archive.
                std::printf("%s: %s, gnledger %lld rows, items %lld rows, %llu bytes unpacked%s%s\n",
                            archives[i].filename().c_str(), v.ok ? "ok" : "FAILED",
                            static_cast<long long>(v.gnledgerRows.value_or(-1)),
                            static_cast<long long>(v.itemsRows.value_or(-1)),
                            static_cast<unsigned long long>(v.uncompressedBytes), v.ok ? "" : ": ", v.reason.c_str());
            }
        });
    for (auto& t : pool)
        t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Throughput uses the archives' sizes on disk, not unpacked bytes. ru_maxrss is read as KiB,
    // as Linux reports it. CPU is user plus system time summed over all threads, so it can exceed
    // the wall seconds.
    std::printf(
        "%zu archives, %.1f MB, %u threads: %.2f s, %.1f MB/s of archive, peak RSS %.1f MiB, "
        "CPU %.2f s\n",
        archives.size(), static_cast<double>(bytes) / 1e6, threads, seconds, static_cast<double>(bytes) / 1e6 / seconds,
        static_cast<double>(usage.ru_maxrss) / 1024.0,
        static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
    // Exit status 1 when at least one archive failed.
    return failed == 0 ? 0 : 1;
}
