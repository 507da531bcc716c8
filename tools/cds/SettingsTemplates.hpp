#pragma once
// The two settings files the accounting system keeps in the agent's client/
// folder, as its dataset components declare them: every field, with its type
// and size, so that a branch set up by hand has files the agent reads (and
// the accounting system too), not ones that fail field by field.
#include "store/Packet.hpp"

#include <string>
#include <vector>

namespace linkhub::cds {

struct SettingsTemplate {
    const char* name;     // as the command line names it: localup, syncdata
    const char* fileName; // as the agent looks for it in client/
    const char* note;     // what to fill in, for --help and the tool's report
};

const std::vector<SettingsTemplate>& SettingsTemplates();

// The file's layout with one record of placeholder values the agent starts
// with: LocalUp.Dat with an empty database name (the agent refuses to run
// until one is set, and says so), the kind 2 (MySQL); SyncData.Dat with the
// backup switch field22 on and every other value empty. Throws Error for an
// unknown name.
store::Packet SettingsTemplatePacket(const std::string& name);

} // namespace linkhub::cds
