#pragma once
// The JSON form of a packet: {"fields": [...], "rows": [[...]], "params": {...},
// "rowstates": [...]}, as `linkhub-cds dump --json` prints it and `make` reads it.
#include "store/ClientDataSet.hpp"
#include "store/Packet.hpp"

#include <string>
#include <string_view>

namespace linkhub::store {

std::string PacketToJson(const Packet& packet);
// Error naming `source` and the place (rows[3][1], fields[2]) on bad input,
// including a BCD value that would lose a digit.
Packet PacketFromJson(std::string_view json, const std::string& source);

// A value as one line of text for tables and Field::AsString.
std::string ValueText(const Value& value);

} // namespace linkhub::store
