#pragma once
// A small, sound dataset packet for archives the fleet's tests collect and
// restore: `rows` records of (id, text), ids counting from 0.
#include "store/PacketWriter.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace linkhub::test {

inline void WritePacket(std::size_t rows, const std::filesystem::path& file)
{
    store::FieldDef id;
    id.name = "id";
    id.kind = store::FieldKind::Int32;
    store::FieldDef text;
    text.name = "text";
    text.kind = store::FieldKind::String;
    text.size = 40;
    store::PacketWriter w(file, {id, text}, {});
    for (std::size_t r = 0; r < rows; ++r) {
        w.BeginRow();
        w.SetInt(static_cast<std::int64_t>(r));
        w.SetText("row " + std::to_string(r));
        w.EndRow();
    }
    w.Commit();
}

} // namespace linkhub::test
