// The installed example documents every key the agent reads: the keys are
// taken from the code that reads them (each `key == "..."` of the agent's
// [ftp], [mysql], ... sections), so a new key without a line in the example
// fails here. Commented-out settings (";key = value") load when uncommented.
#include "shell/Config.hpp"

#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <utility>

namespace linkhub {
namespace {

using Key = std::pair<std::string, std::string>; // section, key

// The keys one reader takes. In Config.cpp a key belongs to the section
// compared last before it; FtpConfig.cpp reads [ftp] alone.
std::set<Key> KeysRead(const std::string& source, const std::string& onlySection)
{
    std::set<Key> keys;
    std::string section = onlySection;
    // Each `section == "NAME"` or `key == "NAME"`, in the order they stand.
    for (std::size_t at = 0;;) {
        const std::size_t s = source.find("section == \"", at);
        const std::size_t k = source.find("key == \"", at);
        if (s == std::string::npos && k == std::string::npos)
            break;
        const bool isSection = s < k;
        const std::size_t open = isSection ? s + 12 : k + 8;
        const std::size_t close = source.find('"', open);
        if (close == std::string::npos)
            break;
        const std::string name = source.substr(open, close - open);
        if (isSection) {
            if (onlySection.empty())
                section = name;
        } else if (!section.empty()) {
            keys.insert({section, name});
        }
        at = close + 1;
    }
    return keys;
}

std::set<Key> AgentKeys()
{
    std::set<Key> keys = KeysRead(test::ReadFile(test::SourceDir() / "shell" / "Config.cpp"), "");
    const std::set<Key> ftp = KeysRead(test::ReadFile(test::SourceDir() / "transfer" / "FtpConfig.cpp"), "ftp");
    keys.insert(ftp.begin(), ftp.end());
    return keys;
}

bool IsNameChar(char c) { return ('a' <= c && c <= 'z') || ('0' <= c && c <= '9') || c == '_'; }

// The name of a setting line "name = ..." (after an optional ';' that comments
// it out), or empty when the line is no setting.
std::string SettingName(const std::string& line, bool commentAllowed)
{
    std::size_t i = commentAllowed && !line.empty() && line[0] == ';' ? 1 : 0;
    const std::size_t start = i;
    while (i < line.size() && IsNameChar(line[i]))
        ++i;
    const std::size_t end = i;
    while (i < line.size() && line[i] == ' ')
        ++i;
    if (end == start || i >= line.size() || line[i] != '=')
        return {};
    return line.substr(start, end - start);
}

// Each key of the example, set or commented out (";key = value"), by section.
std::set<Key> ExampleKeys(const std::string& text)
{
    std::set<Key> keys;
    std::istringstream in(text);
    std::string section;
    for (std::string line; std::getline(in, line);) {
        std::string trimmed = line;
        while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t' || trimmed.back() == '\r'))
            trimmed.pop_back();
        if (trimmed.size() > 2 && trimmed.front() == '[' && trimmed.back() == ']') {
            section = trimmed.substr(1, trimmed.size() - 2);
        } else if (const std::string name = SettingName(line, true); !name.empty()) {
            keys.insert({section, name});
        }
    }
    return keys;
}

// The text with every commented-out setting (";key = value") taken in.
std::string Uncommented(const std::string& text)
{
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == ';' && !SettingName(line, true).empty())
            line.erase(0, 1);
        out += line + "\n";
    }
    return out;
}

TEST(ConfigExample, DocumentsEveryKeyTheAgentReads)
{
    const std::set<Key> read = AgentKeys();
    // The reading of the readers' code is checked on the agent itself: every
    // key found is one the agent takes in its section, and the list holds
    // keys of each reader.
    for (const auto& [section, key] : read) {
        try {
            Config::Parse("[" + section + "]\n" + key + " =\n", "probe.conf");
        } catch (const ConfigError& e) {
            EXPECT_EQ(std::string(e.what()).find("unknown"), std::string::npos)
                << section << " " << key << ": " << e.what();
        }
    }
    for (const Key& known : {Key{"ftp", "host"}, Key{"ftp", "run_timeout"}, Key{"log", "max_kb"}})
        EXPECT_EQ(read.count(known), 1u) << known.first << " " << known.second << " not found in the readers' code";

    const std::set<Key> documented = ExampleKeys(
        test::ReadFile(test::SourceDir() / "packaging" / "linkhub.conf.example"));
    for (const auto& [section, key] : read)
        EXPECT_EQ(documented.count({section, key}), 1u)
            << "[" << section << "] " << key << " is read by the agent but not in packaging/linkhub.conf.example";
}

TEST(ConfigExample, LoadsAsItIsAndWithEverySettingUncommented)
{
    const std::string text = test::ReadFile(test::SourceDir() / "packaging" / "linkhub.conf.example");
    EXPECT_NO_THROW(Config::Parse(text, "linkhub.conf.example"));
    const std::string all = Uncommented(text);
    ASSERT_NE(all, text);
    try {
        const Config c = Config::Parse(all, "linkhub.conf.example (uncommented)");
        // The commented-out values are the defaults where the example says so.
        const Config defaults;
        EXPECT_EQ(c.archive.keepCopies, defaults.archive.keepCopies);
        EXPECT_EQ(c.archive.minFreeMb, defaults.archive.minFreeMb);
        EXPECT_EQ(c.notify.overdueHours, defaults.notify.overdueHours);
        EXPECT_EQ(c.notify.timeoutSeconds, defaults.notify.timeoutSeconds);
        EXPECT_EQ(c.notify.events, defaults.notify.events);
        EXPECT_EQ(c.log.maxKb, defaults.log.maxKb);
        EXPECT_EQ(c.ftp.maxRateKbps, defaults.ftp.maxRateKbps);
        EXPECT_FALSE(c.ftp.uploadHours.Limited());
    } catch (const ConfigError& e) {
        ADD_FAILURE() << e.what();
    }
}

} // namespace
} // namespace linkhub
