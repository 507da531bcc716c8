// Writes ROWS ledger-like rows through PacketWriter into DIR/bench.cds, then
// reads the file back; prints time and peak memory of each phase. The writer's
// memory must not grow with ROWS; the reader holds the whole packet, as a changed
// record may name any other record as its original.
//
//   build/store_bench DIR [ROWS]     (default 1000000 rows)
#include "store/Packet.hpp"
#include "store/PacketWriter.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>

using namespace linkhub::store;

namespace {

long PeakKiB()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

double Since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

FieldDef Def(const char* name, FieldKind kind, std::uint32_t size = 0, std::uint16_t decimals = 0)
{
    FieldDef d;
    d.name = name;
    d.kind = kind;
    d.size = size;
    d.decimals = decimals;
    return d;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: store_bench DIR [ROWS]\n");
        return 2;
    }
    const std::filesystem::path file = std::filesystem::path(argv[1]) / "bench.cds";
    const long rows = argc > 2 ? std::atol(argv[2]) : 1000000;
    const std::vector<FieldDef> fields = {Def("id", FieldKind::Int32), Def("account", FieldKind::String, 60),
                                          Def("amount", FieldKind::FmtBcd, 20, 3), Def("posted", FieldKind::DateTime),
                                          Def("note", FieldKind::Memo)};
    auto t0 = std::chrono::steady_clock::now();
    {
        PacketWriter w(file, fields, {});
        for (long i = 0; i < rows; ++i) {
            w.BeginRow();
            w.SetInt(i % 2000000000);
            w.SetText("حساب رقم " + std::to_string(i));
            w.SetDecimal(std::to_string(i) + ".125");
            w.SetDateTime(DateTime{Date{2026, 12, 13}, Time{1, 2, 3, static_cast<int>(i % 1000)}});
            w.SetText("ملاحظة السطر " + std::to_string(i));
            w.EndRow();
        }
        w.Commit();
    }
    const double writeSeconds = Since(t0);
    const long writePeak = PeakKiB();
    const auto size = std::filesystem::file_size(file);
    t0 = std::chrono::steady_clock::now();
    const Packet p = ReadPacket(file);
    const double readSeconds = Since(t0);
    std::printf("command: %s %s %ld\n", argv[0], argv[1], rows);
    std::printf("write: %ld rows, %llu bytes in %.2f s, peak RSS %ld KiB\n", rows,
                static_cast<unsigned long long>(size), writeSeconds, writePeak);
    std::printf("read:  %zu rows in %.2f s, peak RSS %ld KiB\n", p.records.size(), readSeconds, PeakKiB());
    std::filesystem::remove(file);
    return p.records.size() == static_cast<std::size_t>(rows) ? 0 : 1;
}
