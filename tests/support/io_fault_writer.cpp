// Writes one of the agent's files the way the agent does, for the I/O fault
// tests: they run it under the preloaded fault shim (io_fault.c), since a
// fault in the test program itself would hit the test's own files as well.
//
//   io_fault_writer KIND FILE     KIND: export zfilnm apptr state tls
//
// Exit 0 when the writer returned, 1 with its error on standard error when it threw.
#include "shell/Model.hpp"
#include "shell/RunRecord.hpp"
#include "store/PacketWriter.hpp"
#include "transfer/TlsMemory.hpp"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: io_fault_writer export|zfilnm|apptr|state|tls FILE\n");
        return 2;
    }
    const std::string kind = argv[1];
    const std::string file = argv[2];
    try {
        if (kind == "export") {
            // The streaming writer of the database export; its rows span more than one buffer.
            using namespace linkhub::store;
            std::vector<FieldDef> fields(2);
            fields[0].name = "id";
            fields[0].kind = FieldKind::Int32;
            fields[1].name = "note";
            fields[1].kind = FieldKind::String;
            fields[1].size = 200;
            PacketWriter w(file, fields, {});
            for (int i = 0; i < 12000; ++i) {
                w.BeginRow();
                w.SetInt(i);
                w.SetText("row " + std::to_string(i) + std::string(100, 'x'));
                w.EndRow();
            }
            w.Commit();
        } else if (kind == "zfilnm" || kind == "apptr") {
            linkhub::TextLines t;
            t.Add(kind == "zfilnm" ? "sales_2026_12_13_0830" : "open");
            t.SaveToFile(file);
        } else if (kind == "state") {
            linkhub::RunState s;
            s.started = 1765610000;
            s.ended = 1765610060;
            s.outcome = "uploaded";
            s.stage = "upload";
            s.runsTotal = 7;
            linkhub::WriteStateFile(file, s, linkhub::Judgement{});
        } else if (kind == "tls") {
            linkhub::transfer::RememberTls(file, "ftp.example.test:2121");
        } else {
            std::fprintf(stderr, "io_fault_writer: unknown kind %s\n", kind.c_str());
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
