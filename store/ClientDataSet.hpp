#pragma once
// The dataset component the stages read settings through: load a packet file,
// open it on its first record, read fields by name.
#include "platform/Error.hpp"
#include "store/Packet.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace linkhub::store {

// FieldByName on a name the dataset does not have.
class FieldNotFound : public Error {
public:
    using Error::Error;
};

// The dataset component the agent's stages call (load, open, first, field
// reads, record count, save), over a Packet.
class ClientDataSet;

class Field {
public:
    // Value of the current record as text (UTF-8); empty text when there is no record or the value is NULL.
    // Dates read YYYY-MM-DD, times HH:MM:SS.mmm, booleans True/False, floats in shortest form.
    std::string AsString() const;
    // Decimal integer text converted: leading blanks skipped, optional sign, digits, 32-bit
    // range; ConvertError "'x' is not a valid integer value" for anything else (empty text included).
    std::int32_t AsInteger() const;
    const FieldDef& def() const;

private:
    friend class ClientDataSet;
    Field(const ClientDataSet* ds, std::size_t index) : ds_(ds), index_(index) {}
    const ClientDataSet* ds_;
    std::size_t index_;
};

class ClientDataSet {
public:
    // Replaces content and fields with the file's and opens the dataset on its first record.
    void LoadFromFile(const std::filesystem::path& file, Codepage cp = Codepage::Cp1256);
    // Opens over packet() as it is (a caller may have filled it).
    void Open();
    void First();
    void Close(); // drops content and fields
    bool active() const { return active_; }
    Field FieldByName(std::string_view name) const; // FieldNotFound when absent
    int RecordCount() const;                        // records of the current view once open
    // Binary packet of everything held (change log included), written atomically.
    void SaveToFile(const std::filesystem::path& file, Codepage cp = Codepage::Cp1256) const;
    const Packet& packet() const { return packet_; }
    Packet& packet() { return packet_; }

    // The file the content came from (named in errors); set by LoadFromFile.
    const std::string& source() const { return source_; }

private:
    friend class Field;
    void BuildView();
    const Value* CurrentValue(std::size_t field) const; // nullptr when there is no current record
    Packet packet_;
    std::string source_;
    bool active_ = false;
    std::size_t current_ = 0;
    // The current view of a packet saved with its change log: the records
    // that are neither deleted nor superseded, in their original places, and
    // for every record the one it replaced (to resolve "not changed" slots).
    std::vector<std::size_t> view_;
    std::vector<std::size_t> original_; // index + 1, 0 for none
};

} // namespace linkhub::store
