// Peak memory of reading crafted dataset files, against their size. Each case
// is read by linkhub-cds dump --json in a child of its own, under
// /usr/bin/time -v, so the figure is that program's whole peak:
//
//   build/crafted_bench DIR [build/linkhub-cds]
//
// Cases: an XML packet of about 405 KB (60 fields as SyncData.Dat has, rows
// without values; and rows giving every field), a binary packet of about
// 1.7 MB with 65,535 fields, null in every record.
#include "store/Packet.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace linkhub::store;

namespace {

std::string XmlHead(std::size_t fields)
{
    std::string x = "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>";
    for (std::size_t i = 1; i <= fields; ++i)
        x += "<FIELD attrname=\"field" + std::to_string(i) + "\" fieldtype=\"string\" WIDTH=\"64\"/>";
    return x + "</FIELDS><PARAMS/></METADATA><ROWDATA>";
}

std::string EmptyRows(std::size_t bytes)
{
    std::string x = XmlHead(60);
    while (x.size() < bytes)
        x += "<ROW/>";
    return x + "</ROWDATA></DATAPACKET>";
}

std::string FullRows(std::size_t bytes)
{
    std::string x = XmlHead(60);
    while (x.size() < bytes) {
        x += "<ROW";
        for (int i = 60; i >= 1; --i)
            x += " field" + std::to_string(i) + "=\"1\"";
        x += "/>";
    }
    return x + "</ROWDATA></DATAPACKET>";
}

// 65,535 int fields (more descriptors than the writer puts in a packet:
// made here byte by byte from a one-field packet), null in every record.
std::string NullFields(std::size_t bytes)
{
    Packet p;
    p.fields.push_back({"f0000", FieldKind::Int32, 0, 0, 0, {}});
    p.records.push_back(Record{0, {Value(Null{})}});
    const std::string one = EncodeBinaryPacket(p);
    const std::size_t nameLen = static_cast<unsigned char>(one[24]);
    const std::size_t descriptor = 1 + nameLen + 4 + 2 + 2; // an int field has no properties
    const std::string params = one.substr(24 + descriptor, one.size() - 2 - 24 - descriptor);
    constexpr std::size_t kFields = 65535;
    std::string out = one.substr(0, 24);
    out[12] = static_cast<char>(0xFF);
    out[13] = static_cast<char>(0xFF);
    out[18] = static_cast<char>(out[18] & ~2); // no offset of the records: the metadata may be long
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (std::size_t i = 0; i < kFields; ++i) {
        std::string d = one.substr(24, descriptor);
        std::size_t v = i;
        for (std::size_t k = nameLen; k > 1; --k, v /= 36)
            d[k] = kDigits[v % 36];
        out += d;
    }
    out += params;
    const std::string record = std::string(1, '\0') + std::string((kFields + 3) / 4, '\x55');
    std::uint32_t records = 0;
    while (out.size() + record.size() <= bytes) {
        out += record;
        ++records;
    }
    for (int b = 0; b < 4; ++b)
        out[14 + static_cast<std::size_t>(b)] = static_cast<char>((records >> (8 * b)) & 0xff);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: crafted_bench DIR [LINKHUB-CDS]\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const std::string cds = argc > 2 ? argv[2] : "build/linkhub-cds";
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"xml-empty-rows.xml", EmptyRows(405 * 1024)},
        {"xml-full-rows.xml", FullRows(405 * 1024)},
        {"null-fields.cds", NullFields(1700 * 1024)},
    };
    std::printf("%-20s %10s %12s %8s %s\n", "file", "bytes", "peak KiB", "x file", "dump");
    for (const auto& c : cases) {
        const auto file = dir / c.name;
        std::ofstream(file, std::ios::binary) << c.bytes;
        std::fflush(stdout);
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::freopen("/dev/null", "w", stdout);
            std::freopen("/dev/null", "w", stderr);
            ::execl(cds.c_str(), cds.c_str(), "dump", "--json", file.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        rusage ru{};
        ::wait4(pid, &status, 0, &ru);
        const double ratio = static_cast<double>(ru.ru_maxrss) * 1024.0 / static_cast<double>(c.bytes.size());
        std::printf("%-20s %10zu %12ld %8.1f exit %d\n", c.name, c.bytes.size(), ru.ru_maxrss, ratio,
                    WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    return 0;
}
