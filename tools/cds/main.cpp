// linkhub-cds: look into a dataset file, or make one from its JSON form.
#include "platform/FileOps.hpp"
#include "platform/Paths.hpp"
#include "platform/ProgramInput.hpp"
#include "store/Packet.hpp"
#include "store/PacketJson.hpp"
#include "tools/cds/SettingsTemplates.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

using namespace linkhub;
using namespace linkhub::store;

namespace {

// Printed on stdout for --help and on stderr after every usage error.
const char* const kUsage =
    "usage: linkhub-cds dump [--json] [--codepage NAME] FILE\n"
    "       linkhub-cds make [--codepage NAME] JSON OUT\n"
    "       linkhub-cds template localup|syncdata OUT [FIELD=VALUE]...\n"
    "       linkhub-cds set [--codepage NAME] FILE FIELD=VALUE...\n"
    "\n"
    "dump      prints a dataset file (binary or XML packet): its fields with types\n"
    "          and sizes, then its rows; with --json the {\"fields\", \"rows\",\n"
    "          \"params\"} form.\n"
    "make      writes a binary packet from that JSON form (BCD values as decimal\n"
    "          text; a value that would lose a digit is refused).\n"
    "template  writes one of the agent's settings files (client/LocalUp.Dat,\n"
    "          client/SyncData.Dat) with every field the accounting system\n"
    "          declares, at its type and size, and one record of placeholders:\n"
    "          localup: database empty (the agent refuses to run until it is\n"
    "          set), p3 = 2 (the kind: 1 Oracle, 2 MySQL), the rest empty;\n"
    "          syncdata: field22 = 1 (the backup on; 0 off), the rest empty.\n"
    "          FIELD=VALUE pairs fill in fields as set does. OUT must not exist.\n"
    "set       changes fields of the first record of FILE (a record is added to\n"
    "          a file without one) and writes it back as a binary packet, whole\n"
    "          or not at all: text and integer fields; a value longer than its\n"
    "          field is refused. E.g. set client/LocalUp.Dat database=ACC p3=2\n"
    "--codepage  code page of 8-bit text in the file: cp1256 (default) or cp1252.\n"
    "\n"
    "Exit status: 0 done, 1 bad input, 2 usage error.\n";

// Returns 2 so callers can hand its result straight back as the exit status.
int Usage(const std::string& why)
{
    std::cerr << "linkhub-cds: " << why << "\n" << kUsage;
    return 2;
}

// Joins cells with " | " and pads each but the last to its width in bytes, so lines carry no
// trailing spaces; cells {"1","ab"} with widths {3,…} give "1   | ab".
std::string Row(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths)
{
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        line += i ? " | " : "";
        line += cells[i];
        if (i + 1 < cells.size())
            line.append(widths[i] > cells[i].size() ? widths[i] - cells[i].size() : 0, ' ');
    }
    return line + "\n";
}

// Display width in characters, not bytes.
std::size_t Chars(const std::string& s)
{
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte Arabic
    // letter counts once.
    std::size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

void PrintTable(const Packet& p, const std::string& file)
{
    std::cout << file << ": " << p.fields.size() << " fields, " << p.records.size() << " records\n\n";
    std::cout << "  #  name                            type          size  flags\n";
    for (std::size_t i = 0; i < p.fields.size(); ++i) {
        const FieldDef& f = p.fields[i];
        // BlobOther fields show their subtype, since the kind name alone would not tell them
        // apart.
        std::string type = f.kind == FieldKind::BlobOther ? "blob:" + f.subtype : std::string(KindName(f.kind));
        std::string size = std::to_string(f.size);
        // BCD sizes print as precision,decimals, such as "18,4".
        if (f.kind == FieldKind::Bcd || f.kind == FieldKind::FmtBcd)
            size += "," + std::to_string(f.decimals);
        std::string flags;
        // Only attribute bits 1, 2, 4 and 8 are named; other bits print nothing.
        if (f.attributes & 1)
            flags += " hidden";
        if (f.attributes & 2)
            flags += " readonly";
        if (f.attributes & 4)
            flags += " required";
        if (f.attributes & 8)
            flags += " linkfield";
        // snprintf cuts a line that would pass 512 bytes rather than overrunning the buffer.
        char line[512];
        std::snprintf(line, sizeof line, "%3zu  %-30s  %-12s  %5s %s\n", i + 1, f.name.c_str(), type.c_str(),
                      size.c_str(), flags.c_str());
        std::cout << line;
    }
    for (const Param& prm : p.params) {
        std::cout << "  param " << prm.name << " =";
        // A parameter holds either one integer or a list of them; each is printed after the "=".
        if (const auto* v = std::get_if<std::int64_t>(&prm.value))
            std::cout << " " << *v;
        else
            for (std::int64_t x : std::get<std::vector<std::int64_t>>(prm.value))
                std::cout << " " << x;
        std::cout << "\n";
    }
    std::cout << "\n";
    // Cells: NULL shown as <null>, long values cut so that rows stay readable.
    std::vector<std::vector<std::string>> table;
    std::vector<std::string> head{"#", "state"};
    for (const FieldDef& f : p.fields)
        head.push_back(f.name);
    table.push_back(head);
    for (std::size_t r = 0; r < p.records.size(); ++r) {
        // The first two columns are the 1-based row number and the record's status.
        std::vector<std::string> cells{std::to_string(r + 1), std::to_string(p.records[r].status)};
        for (std::size_t k = 0; k < p.records[r].values.size(); ++k) {
            const Value& v = p.records[r].values[k];
            std::string cell;
            // Values with no useful text form (NULL, unchanged, raw bytes) get placeholders; raw
            // bytes show only their length.
            if (std::holds_alternative<Null>(v))
                cell = "<null>";
            else if (std::holds_alternative<Unchanged>(v))
                cell = "<unchanged>";
            else if (std::holds_alternative<Bytes>(v))
                cell = "<" + std::to_string(std::get<Bytes>(v).data.size()) + " bytes>";
            else
                cell = ValueText(v);
            // Line breaks and tabs become spaces so each row stays on one output line.
            for (char& c : cell)
                if (c == '\n' || c == '\r' || c == '\t')
                    c = ' ';
            // A cell over 40 characters keeps 37 and gains "...", making 40; the inner loop steps
            // over continuation bytes so no multibyte character is split.
            if (Chars(cell) > 40) {
                std::size_t keep = 0, chars = 0;
                while (keep < cell.size() && chars < 37) {
                    ++keep;
                    while (keep < cell.size() && (static_cast<unsigned char>(cell[keep]) & 0xC0) == 0x80)
                        ++keep;
                    ++chars;
                }
                cell = cell.substr(0, keep) + "...";
            }
            cells.push_back(cell);
        }
        table.push_back(cells);
    }
    // Column widths are measured in characters and sized to the header, one per field plus the two
    // leading columns.
    std::vector<std::size_t> widths(head.size(), 0);
    for (const auto& row : table)
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], Chars(row[i]));
    for (const auto& row : table) {
        // Each cell's width is turned into bytes by adding its bytes minus its characters: with
        // width 5, a 4-byte, 2-character cell gets width 7, so Row pads it with 3 spaces and it
        // shows 5 wide.
        std::vector<std::size_t> w = widths;
        for (std::size_t i = 0; i < row.size() && i < w.size(); ++i)
            w[i] += row[i].size() - Chars(row[i]);
        std::cout << Row(row, w);
    }
}

// FIELD=VALUE into the first record; text and integer fields only (what the
// settings files hold), each checked against its field as the writer will.
void SetFields(Packet& p, const std::vector<std::string>& assignments, const std::string& file)
{
    // A file with no record gets one of all-NULL values, one per field, so the index lookup below
    // has a slot for every field.
    if (p.records.empty()) {
        Record r;
        r.values.assign(p.fields.size(), Value(Null{}));
        p.records.push_back(r);
    }
    Record& r = p.records.front();
    for (const std::string& a : assignments) {
        // The name runs to the first '=', so "p3=a=b" sets p3 to "a=b"; main ensures an '=' is
        // present and not first.
        const std::size_t eq = a.find('=');
        const std::string name = a.substr(0, eq);
        const std::string text = a.substr(eq + 1);
        const auto f = std::find_if(p.fields.begin(), p.fields.end(),
                                    [&](const FieldDef& d) { return d.name == name; });
        if (f == p.fields.end())
            throw Error(file + ": no field '" + name + "' (linkhub-cds dump " + file + " lists them)");
        // Values are found by the field's position, relying on the record holding one value per
        // field.
        Value& v = r.values[static_cast<std::size_t>(f - p.fields.begin())];
        switch (f->kind) {
        case FieldKind::String:
        case FieldKind::FixedChar:
        case FieldKind::WideString:
        case FieldKind::Memo:
        case FieldKind::WideMemo: v = text; break;
        case FieldKind::Int8:
        case FieldKind::Int16:
        case FieldKind::Int32:
        case FieldKind::Int64:
        case FieldKind::UInt8:
        case FieldKind::UInt16:
        case FieldKind::UInt32:
        case FieldKind::AutoInc: {
            std::int64_t n = 0;
            // The whole text must parse: "12x", "" and "+5" are refused, and a number beyond 64
            // bits fails with a range error and is refused too.
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            if (ec != std::errc() || end != text.data() + text.size())
                throw Error(file + ": field '" + name + "' takes a whole number, not '" + text + "'");
            v = n;
            break;
        }
        // Any other kind, such as BCD, dates or blobs, is refused rather than guessed at.
        default:
            throw Error(file + ": field '" + name + "' is of type " + std::string(KindName(f->kind)) +
                        ": set takes text and whole numbers (dump --json and make take any)");
        }
    }
}

// Writes `p` to `out`, which must not exist: the file appears whole or not at
// all, and whatever is there already stays as it was.
void WriteNewPacket(const std::string& out, const Packet& p, Codepage cp)
{
    // Checking first gives a plain message before any writing; a move that still finds OUT present
    // with EEXIST is reported the same way.
    if (KindOf(out) != EntryKind::None)
        throw Error(out + " exists: not overwritten (linkhub-cds set changes its fields)");
    // The packet goes to a temp file beside OUT, so OUT appears only through the move.
    const std::string temp = out + ".linkhub-cds-new";
    WritePacket(PathFromUtf8(temp), p, cp);
    if (OpResult r = MoveEntry(temp, out); !r) {
        // A failed move removes the temp file so no partial file is left behind.
        RemoveFile(temp);
        throw Error(r.code == EEXIST ? out + " exists: not overwritten" : "cannot write " + out + ": " + r.why);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // File names in UTF-8 whatever the system's code page (Arabic folders on a Western desk).
    std::vector<std::string> args = ProgramArguments(argc, argv);
    // Drops the program name, leaving the command first.
    args.erase(args.begin(), args.begin() + (args.empty() ? 0 : 1));
    if (args.empty())
        return Usage("a command is needed");
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::cout << kUsage;
        return 0;
    }
    const std::string command = args[0];
    // The command is checked before any option, so an unknown command is reported ahead of option
    // errors.
    if (command != "dump" && command != "make" && command != "template" && command != "set")
        return Usage("unknown command '" + command + "'");
    bool json = false;
    Codepage cp = Codepage::Cp1256;
    std::vector<std::string> files;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        }
        // --json counts only for dump; for other commands it falls through to the unknown-option
        // error.
        if (a == "--json" && command == "dump") {
            json = true;
        } else if (a == "--codepage" || a.rfind("--codepage=", 0) == 0) {
            std::string name;
            if (a == "--codepage") {
                if (++i == args.size())
                    return Usage("--codepage needs a name");
                name = args[i];
            } else {
                name = a.substr(11);
            }
            try {
                cp = ParseCodepage(name);
            } catch (const Error& e) {
                return Usage(e.what());
            }
        } else if (a.size() > 1 && a[0] == '-') {
            return Usage("unknown option '" + a + "'");
        } else {
            files.push_back(a);
        }
    }
    // After the file names: FIELD=VALUE pairs (template, set).
    std::vector<std::string> assignments;
    // The number of leading names is 2 for template, 1 for set and all of them otherwise; "set f
    // a=1 b=2" leaves files {f} and assignments {a=1, b=2}, while dump and make keep every word as
    // a file, so their count checks catch extras.
    const std::size_t named = command == "template" ? 2 : command == "set" ? 1 : files.size();
    for (std::size_t i = named; i < files.size(); ++i) {
        // An empty field name ("=x") is refused; an empty value ("p3=") is allowed and sets empty
        // text.
        if (files[i].find('=') == std::string::npos || files[i][0] == '=')
            return Usage(command + ": '" + files[i] + "' is no FIELD=VALUE");
        assignments.push_back(files[i]);
    }
    if (files.size() > named)
        files.resize(named);
    try {
        if (command == "dump") {
            if (files.size() != 1)
                return Usage("dump takes one FILE");
            const Packet p = ReadPacket(PathFromUtf8(files[0]), cp);
            if (json)
                std::cout << PacketToJson(p);
            else
                PrintTable(p, files[0]);
        } else if (command == "template") {
            if (files.size() != 2)
                return Usage("template takes localup or syncdata, and OUT");
            const auto& all = cds::SettingsTemplates();
            // A wrong template name is checked here so it exits 2 as a usage error rather than 1
            // from SettingsTemplatePacket's throw.
            if (std::none_of(all.begin(), all.end(),
                             [&](const cds::SettingsTemplate& t) { return files[0] == t.name; }))
                return Usage("template: '" + files[0] + "' is neither localup nor syncdata");
            Packet p = cds::SettingsTemplatePacket(files[0]);
            // Assignments are applied before writing, and errors name OUT as the file.
            SetFields(p, assignments, files[1]);
            WriteNewPacket(files[1], p, cp);
        } else if (command == "set") {
            if (files.size() != 1 || assignments.empty())
                return Usage("set takes FILE and one or more FIELD=VALUE");
            Packet p = ReadPacket(PathFromUtf8(files[0]), cp);
            SetFields(p, assignments, files[0]);
            // Unlike template, set writes FILE back in place, with no existence check.
            WritePacket(PathFromUtf8(files[0]), p, cp);
        } else {
            if (files.size() != 2)
                return Usage("make takes JSON and OUT");
            // The JSON is read whole in binary mode so its bytes reach the parser unchanged.
            std::ifstream in(PathFromUtf8(files[0]), std::ios::binary);
            if (!in)
                throw MakeFileError("cannot open", files[0], errno);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // make writes OUT directly, without the existence check template applies.
            WritePacket(PathFromUtf8(files[1]), PacketFromJson(text, files[0]), cp);
        }
        // Flushing and then testing cout turns a failed write to stdout into exit 1 instead of a
        // silent success.
        std::cout.flush();
        if (!std::cout)
            throw Error("cannot write the output");
    } catch (const std::exception& e) {
        // Every failure inside the commands, from any exception, exits 1 with its message.
        std::cerr << "linkhub-cds: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
