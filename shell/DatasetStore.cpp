/*
 * Defines the ClientDataSet and Field members the agent calls. LoadFromFile always throws
 * PacketError naming the file, and FieldByName always throws FieldNotFound. The others do nothing
 * or return empty text or zero.
 */
#include "shell/DatasetStore.hpp"

// Placeholder until the store lands.
namespace linkhub::store {
void ClientDataSet::LoadFromFile(const std::filesystem::path& f, Codepage) { throw PacketError("store not built yet: " + f.string()); }
void ClientDataSet::Open() {}
void ClientDataSet::First() {}
void ClientDataSet::Close() {}
Field ClientDataSet::FieldByName(std::string_view n) const { throw FieldNotFound(std::string(n)); }
std::string Field::AsString() const { return {}; }
std::int32_t Field::AsInteger() const { return 0; }
} // namespace linkhub::store
