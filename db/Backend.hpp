#pragma once
// What a kind of client (MySQL native, ODBC) provides to the session.
#include "db/Session.hpp"

#include <memory>
#include <string>

namespace linkhub::db {

class Session::Backend {
public:
    virtual ~Backend() = default;
    virtual void Connect(const Session& params) = 0;
    virtual void Disconnect() = 0;
    virtual bool Connected() const = 0;
    virtual void BeginSnapshot() = 0;
    virtual void EndSnapshot() = 0;
    virtual std::unique_ptr<RowStream> Open(const std::string& sql) = 0;
    virtual std::string DbmsName() const = 0;
};

std::unique_ptr<Session::Backend> MakeMysqlBackend();
std::unique_ptr<Session::Backend> MakeOdbcBackend();

} // namespace linkhub::db
