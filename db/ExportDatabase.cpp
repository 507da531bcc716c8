// ExportDatabase: re-open the accounting database's session from the
// settings, then write gnledger and items to dataset files in the backup
// directory, both read in one consistent snapshot of the books.
#include "db/Session.hpp"
#include "platform/Paths.hpp"
#include "db/TableExport.hpp"
#include "shell/TMainW.hpp"

#include <cstdio>

namespace linkhub {

namespace {

// A failed connect is swallowed (the first query tries again); this line is
// for whoever reads the agent's standard error. It never carries the password.
void ReportFailedConnect(const db::Session& s, const std::string& message)
{
    std::string conn = "(conn: " + s.Server + "." + s.Database + "." + s.Username + ") ";
    std::fprintf(stderr, "[DataModule_PMV::NewMyConnection] ERRORE %s %s \n", message.c_str(), conn.c_str());
    std::fflush(stderr);
}

void GuardedConnect(db::Session& s)
{
    try {
        s.Connect();
    } catch (const Error& e) {
        s.Disconnect();
        ReportFailedConnect(s, e.what());
    }
}

struct TableSpec {
    const char* table;
    const char* sql;
    const char* logLine;
};

constexpr TableSpec kTables[] = {
    {"gnledger", "select * from gnledger order by act_no", "add gnledger"},
    {"items", "select * from items order by mt_no", "add items"},
};

} // namespace

void TMainW::ExportDatabase()
{
    if (!RemotSession)
        RemotSession = std::make_shared<db::Session>();
    db::Session& session = *RemotSession;

    if (dbKind == 1) {
        db::ConfigureBranchSession(session, dbKind, databaseName, config().mysql, config().oracle);
        if (session.OdbcConnection.empty())
            Memo1.Add("no oracle connection in linkhub.conf: the database cannot be opened");
        else if (!session.Password)
            Memo1.Add("no oracle password in linkhub.conf: the database cannot be opened");
        if (session.OdbcConnection.empty())
            report.Fail("export", "no oracle connection in linkhub.conf ([oracle] connection)");
        else if (!session.Password)
            report.Fail("export", "no oracle password in linkhub.conf ([oracle] password)");
        GuardedConnect(session);
        Memo1.Add("");
        Memo1.Add("open oracle");
    }
    if (dbKind == 2) {
        db::ConfigureBranchSession(session, dbKind, databaseName, config().mysql, config().oracle);
        if (!session.Password) {
            Memo1.Add("no mysql password in linkhub.conf: the database cannot be opened");
            report.Fail("export", "no mysql password in linkhub.conf ([mysql] password)");
        }
        GuardedConnect(session);
        Memo1.Add("");
        Memo1.Add("open mysql");
    }

    // The first query connects a closed session again; if that fails too the
    // error leaves the run here.
    session.BeginSnapshot();
    try {
        bool first = true;
        for (const TableSpec& t : kTables) {
            if (!first && db::testing::BetweenTablesHook())
                db::testing::BetweenTablesHook()();
            first = false;
            // The grid shows no stale table while this one is read, nor after it failed.
            DBGrid1.Clear();
            db::TableExport done = db::ExportTable(session, t.sql, t.table,
                                                   PathFromUtf8(workDir + "/backup/" + t.table + ".cds"));
            DBGrid1.Show(std::move(done.columns), std::move(done.preview), done.rows);
            for (const std::string& line : done.issues) {
                Memo1.Add(line);
                report.Warn(line);
            }
            if (done.rows > 0)
                Memo1.Add(t.logLine);
        }
    } catch (...) {
        // Do not hold the server's snapshot (and its old row versions) until the next run.
        session.EndSnapshot();
        throw;
    }
    session.EndSnapshot();

    clock().Sleep(3000);
}

} // namespace linkhub
