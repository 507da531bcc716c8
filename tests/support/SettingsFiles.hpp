#pragma once
// Writes the two settings files the accounting system leaves in client/, with
// the field layouts its dataset components declare.
#include <filesystem>
#include <map>
#include <string>

namespace linkhub::test {

// client/LocalUp.Dat with one record: database and p3 (the kind); other fields empty.
void WriteLocalUp(const std::filesystem::path& home, const std::string& database, const std::string& p3);
// client/SyncData.Dat with one record: field22 as given; `overrides` sets other fields;
// `omit` names a field to leave out of the layout.
void WriteSyncData(const std::filesystem::path& home, const std::string& field22,
                   const std::map<std::string, std::string>& overrides = {}, const std::string& omit = {});

} // namespace linkhub::test
