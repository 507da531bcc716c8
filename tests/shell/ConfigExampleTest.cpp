// The installed example documents every key the agent reads: the keys are
// taken from the code that reads them (each `key == "..."` of the agent's
// [ftp], [mysql], ... sections), so a new key without a line in the example
// fails here. Commented-out settings (";key = value") load when uncommented.
#include "shell/Config.hpp"

#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <regex>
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
    static const std::regex compared(R"re((section|key) == "([a-z_0-9]+)")re");
    std::string section = onlySection;
    for (std::sregex_iterator it(source.begin(), source.end(), compared), end; it != end; ++it) {
        if ((*it)[1] == "section") {
            if (onlySection.empty())
                section = (*it)[2];
        } else if (!section.empty()) {
            keys.insert({section, (*it)[2]});
        }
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

// Each key of the example, set or commented out (";key = value"), by section.
std::set<Key> ExampleKeys(const std::string& text)
{
    std::set<Key> keys;
    static const std::regex setting(R"re(^;?([a-z_0-9]+) *=.*$)re");
    static const std::regex header(R"re(^\[([a-z]+)\]\s*$)re");
    std::istringstream in(text);
    std::string section;
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_match(line, m, header))
            section = m[1];
        else if (std::regex_match(line, m, setting))
            keys.insert({section, m[1]});
    }
    return keys;
}

std::string Uncommented(const std::string& text)
{
    static const std::regex commentedSetting(R"re(^;([a-z_0-9]+ *=))re", std::regex::multiline);
    return std::regex_replace(text, commentedSetting, "$1");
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
            EXPECT_EQ(std::string(e.what()).find("unknown"), std::string::npos) << section << " " << key << ": " << e.what();
        }
    }
    for (const Key& known : {Key{"ftp", "host"}, Key{"ftp", "run_timeout"}, Key{"log", "max_kb"}})
        EXPECT_EQ(read.count(known), 1u) << known.first << " " << known.second << " not found in the readers' code";

    const std::set<Key> documented = ExampleKeys(test::ReadFile(test::SourceDir() / "packaging" / "linkhub.conf.example"));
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
