#include "db/Session.hpp"

#include "db/Backend.hpp"

namespace linkhub::db {

Session::Session() = default;
Session::~Session() = default;

void Session::Connect()
{
    Disconnect();
    if (ProviderName == "MySQL")
        backend_ = MakeMysqlBackend();
    else if (ProviderName == "Oracle")
        backend_ = MakeOdbcBackend();
    else
        throw SessionError("no database provider named \"" + ProviderName + "\"");
    backend_->Connect(*this);
}

void Session::Disconnect()
{
    if (backend_)
        backend_->Disconnect();
    backend_.reset();
}

bool Session::Connected() const { return backend_ && backend_->Connected(); }

void Session::BeginSnapshot()
{
    if (!Connected())
        Connect();
    backend_->BeginSnapshot();
}

void Session::EndSnapshot()
{
    if (Connected())
        backend_->EndSnapshot();
}

std::unique_ptr<RowStream> Session::Open(const std::string& sql)
{
    if (!Connected())
        Connect();
    return backend_->Open(sql);
}

std::string Session::DbmsName() const { return Connected() ? backend_->DbmsName() : std::string(); }

std::string OdbcQuote(const std::string& value)
{
    std::string out = "{";
    for (char c : value) {
        out += c;
        if (c == '}')
            out += '}';
    }
    out += '}';
    return out;
}

std::string OdbcConnectionString(const std::string& base, const std::string& uid, const std::string& pwd)
{
    std::string s = base;
    if (!s.empty() && s.find('=') == std::string::npos)
        s = "DSN=" + OdbcQuote(s);
    if (!s.empty() && s.back() != ';')
        s += ';';
    s += "UID=" + OdbcQuote(uid) + ";PWD=" + OdbcQuote(pwd) + ";";
    return s;
}

bool IsLocalServer(const std::string& host, const std::string& socket)
{
    return !socket.empty() || host.empty() || host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

} // namespace linkhub::db
