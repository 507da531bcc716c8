/*
 * Test helpers shared by the store tests. Def builds a field definition in one call. DumpOf turns
 * a packet into a parsed JSON value, so comparisons are made on values and not on text.
 * BinaryFixtures lists the binary fixture files. Hex and Unhex convert between bytes and spaced
 * hex, so expected layouts can be written and compared readably.
 */
#pragma once
#include "store/ClientDataSet.hpp"
#include "store/Packet.hpp"
#include "store/PacketWriter.hpp"
#include "store/PacketJson.hpp"
#include "support/TestSupport.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace linkhub::store::test {

// size and decimals default to 0 for kinds whose width is fixed.
inline FieldDef Def(std::string name, FieldKind kind, std::uint32_t size = 0, std::uint16_t decimals = 0)
{
    FieldDef d;
    d.name = std::move(name);
    d.kind = kind;
    d.size = size;
    d.decimals = decimals;
    return d;
}

inline nlohmann::json DumpOf(const Packet& p) { return nlohmann::json::parse(PacketToJson(p)); }

// The binary fixtures (each has a FILE.json beside it).
inline std::vector<std::string> BinaryFixtures()
{
    return {"country.cds",  "employee.cds", "reservat.cds", "vendors.cds", "custoly.cds",
            "industry.cds", "nextcust.cds", "Products.cds", "iconData.cds"};
}

// Output is upper-case pairs joined by single spaces, with no trailing space; empty input gives
// empty text.
inline std::string Hex(const std::string& bytes)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

inline std::string Unhex(const std::string& text)
{
    std::string out;
    // Any character that is not a hex digit is skipped, and digits pair up across those gaps; a
    // final unpaired digit is dropped, so "0A 0" gives the single byte 0x0A.
    int pending = -1;
    for (char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            continue;
        if (pending < 0)
            pending = v;
        else {
            out += static_cast<char>(pending * 16 + v);
            pending = -1;
        }
    }
    return out;
}

} // namespace linkhub::store::test
