// linkhub-cds template and set: settings files made by hand that the agent
// reads. Which fields the agent needs is found by starting it (its reader's
// own lookups), not from a list kept here.
#include "shell/TMainW.hpp"
#include "store/ClientDataSet.hpp"
#include "store/Packet.hpp"

#include "support/SettingsFiles.hpp"
#include "support/TestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace linkhub {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::Run;
using test::RunResult;
using test::TempDir;
using ::testing::HasSubstr;

RunResult Cds(std::vector<std::string> args)
{
    args.insert(args.begin(), (test::BuildDir() / "linkhub-cds").string());
    return Run(args);
}

class SettingsTemplate : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1); }

    fs::path LocalUp() const { return home / "client" / "LocalUp.Dat"; }
    fs::path SyncData() const { return home / "client" / "SyncData.Dat"; }
    void WriteTemplates()
    {
        fs::create_directories(home / "client");
        for (const auto& [name, file] : {std::pair{"localup", LocalUp()}, std::pair{"syncdata", SyncData()}}) {
            const RunResult r = Cds({"template", name, file.string()});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
        }
    }
    // A start of the agent on the files in client/: the exception it ends in, if any.
    std::unique_ptr<TMainW> Start(std::string* failure = nullptr)
    {
        auto m = std::make_unique<TMainW>(home.path(), Config{}, clock, ui);
        try {
            EXPECT_TRUE(m->OnCreate());
        } catch (const std::exception& e) {
            if (!failure)
                throw;
            *failure = e.what();
        }
        return m;
    }

    TempDir runtime;
    TempDir home;
    RecordingClock clock;
    NullFrontEnd ui;
};

TEST_F(SettingsTemplate, TheAgentStartsOnTheTemplatesAndRunsOnceTheDatabaseIsSet)
{
    WriteTemplates();
    {
        // As written: the agent starts, and refuses to run until the database is named.
        const auto m = Start();
        EXPECT_TRUE(m->settingsRefused());
        EXPECT_THAT(m->Memo1.Lines(), ::testing::Contains("settings refused: the database name in " +
                                                          LocalUp().string() + " contains nothing"));
    }
    const RunResult set = Cds({"set", LocalUp().string(), "database=ACC", "p3=1"});
    ASSERT_EQ(set.status, 0) << set.err;
    const auto m = Start();
    EXPECT_FALSE(m->settingsRefused());
    EXPECT_EQ(m->databaseName, "ACC");
    EXPECT_EQ(m->dbKind, 1);
    EXPECT_EQ(m->syncEnabled, 1);
    EXPECT_TRUE(m->Timer1.enabled) << "the backup is on";

    // Filled in while written; the file keeps the whole layout.
    TempDir other;
    const RunResult t = Cds({"template", "localup", (other / "LocalUp.Dat").string(), "database=ACC", "p3=1"});
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(ReadFile(other / "LocalUp.Dat"), ReadFile(LocalUp()));
}

// Each field the agent looks up is in the templates: taking any one away
// makes the start fail on it, or changes nothing. The fields that fail are
// the agent's own lookups.
TEST_F(SettingsTemplate, HoldsEveryFieldTheAgentLooksUp)
{
    WriteTemplates();
    ASSERT_EQ(Cds({"set", LocalUp().string(), "database=ACC"}).status, 0);
    const std::string localUp = ReadFile(LocalUp());
    const std::string syncData = ReadFile(SyncData());
    std::set<std::string> needed;
    for (const fs::path& file : {LocalUp(), SyncData()}) {
        const store::Packet whole = store::ReadPacket(file);
        for (std::size_t k = 0; k < whole.fields.size(); ++k) {
            store::Packet without = whole;
            without.fields.erase(without.fields.begin() + static_cast<std::ptrdiff_t>(k));
            for (store::Record& r : without.records)
                r.values.erase(r.values.begin() + static_cast<std::ptrdiff_t>(k));
            store::WritePacket(file, without);
            std::string failure;
            Start(&failure);
            if (!failure.empty()) {
                EXPECT_THAT(failure, HasSubstr("'" + whole.fields[k].name + "'")) << failure;
                needed.insert(whole.fields[k].name);
            }
            test::WriteFile(LocalUp(), localUp);
            test::WriteFile(SyncData(), syncData);
        }
    }
    // The whole files start; the agent does look fields up by name.
    std::string failure;
    Start(&failure);
    EXPECT_EQ(failure, "");
    for (const char* name : {"database", "p3", "field22", "field35", "field55"})
        EXPECT_EQ(needed.count(name), 1u) << name << " is looked up by the agent";
}

// The layouts are those the tests write as the accounting system's files:
// every field, its type and its size.
TEST_F(SettingsTemplate, HasTheAccountingSystemsLayout)
{
    WriteTemplates();
    TempDir written;
    test::WriteLocalUp(written.path(), "ACC", "2");
    test::WriteSyncData(written.path(), "1");
    for (const char* name : {"LocalUp.Dat", "SyncData.Dat"}) {
        const store::Packet expected = store::ReadPacket(written / "client" / name);
        const store::Packet got = store::ReadPacket(home / "client" / name);
        ASSERT_EQ(got.fields.size(), expected.fields.size()) << name;
        for (std::size_t k = 0; k < got.fields.size(); ++k) {
            EXPECT_EQ(got.fields[k].name, expected.fields[k].name) << name;
            EXPECT_EQ(got.fields[k].kind, expected.fields[k].kind) << name << " " << got.fields[k].name;
            EXPECT_EQ(got.fields[k].size, expected.fields[k].size) << name << " " << got.fields[k].name;
        }
        ASSERT_EQ(got.records.size(), 1u) << name;
    }
}

TEST_F(SettingsTemplate, NothingThereIsOverwrittenAndBadValuesChangeNothing)
{
    WriteTemplates();
    ASSERT_EQ(Cds({"set", LocalUp().string(), "database=ACC"}).status, 0);
    const std::string before = ReadFile(LocalUp());
    // An existing file is never replaced by a template.
    const RunResult again = Cds({"template", "localup", LocalUp().string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_THAT(again.err, HasSubstr(LocalUp().string() + " exists"));
    EXPECT_EQ(ReadFile(LocalUp()), before);

    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const std::string f = LocalUp().string();
    const Case cases[] = {
        {{"set", f, "nosuch=1"}, 1, "no field 'nosuch'"},
        {{"set", f, "id=one"}, 1, "'id' takes a whole number, not 'one'"},
        {{"set", f, "database=" + std::string(33, 'n')}, 1, "longer than the field's 32"},
        {{"set", f, "database=ACC2", "p3"}, 2, "'p3' is no FIELD=VALUE"},
        {{"set", f}, 2, "set takes FILE and one or more FIELD=VALUE"},
        {{"template", "other", (home / "x.Dat").string()}, 2, "neither localup nor syncdata"},
        {{"template", "localup", (home / "x.Dat").string(), "database=" + std::string(40, 'n')}, 1, "longer"},
    };
    for (const Case& c : cases) {
        const RunResult r = Cds(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.says)) << c.args.back();
        EXPECT_EQ(ReadFile(LocalUp()), before) << c.args.back();
    }
    EXPECT_FALSE(fs::exists(home / "x.Dat"));
    EXPECT_EQ(std::distance(fs::directory_iterator(home / "client"), fs::directory_iterator()), 2)
        << "no temporary file stays behind";
}

} // namespace
} // namespace linkhub
