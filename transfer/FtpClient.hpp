#pragma once
// The agent's FTP client: exactly the operations the check and the upload
// need, over one control connection kept by libcurl between calls.
//
// Every failure throws FtpError, which says which call failed (`kind`), the
// server's reply code when there was one, and why, in words a person reads in
// the log. A stage catches the kinds it expects and lets the others travel.
//
// Paths passed in are absolute server paths as the server's PWD reports them;
// they are sent as they are (no globbing, no quoting), so they must not hold
// CR, LF or NUL (refused with FtpError before anything is sent).
//
// Data connections are passive (EPSV, then PASV; the address in a 227 reply is
// ignored and the control connection's peer used, so a server cannot point the
// client elsewhere); transfers are binary. TLS as configured: Try uses explicit
// TLS when the server offers it, Require refuses a server without it, Off never
// asks; certificates are always verified (CA file from the settings, else the
// system's). The password is never logged; LINKHUB_FTP_DEBUG=1 writes a
// transcript of the control connection to standard error with PASS masked.
//
// Nothing the server sends can hold the client for ever or fill its memory:
// every call ends within `operationTimeout` seconds (an upload within
// UploadDeadlineSeconds), however slowly the server trickles, and all calls
// of one run together within `runTimeout` (see ShareRunTime); a listing is
// read as a stream of lines and refused past kMaxListingBytes or
// kMaxListingLines; reply lines are kept only as far as the log needs them.
#include "platform/Error.hpp"
#include "transfer/FtpConfig.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace linkhub::transfer {

class FtpError : public Error {
public:
    enum class Kind {
        Connect,   // no control connection (refused, unreachable, TLS failed, time-out)
        Login,     // the server refused the account or password
        Directory, // PWD or CWD failed
        Listing,   // LIST failed
        Transfer,  // STOR/APPE did not complete, or SIZE failed
        Rename,    // RNFR/RNTO refused
        Lost,      // the control connection broke or the server stopped answering
        Limit,     // the server sent more than the client takes (an endless listing)
        Deadline,  // the run's time for FTP work is used up (the session is closed)
        Download,  // RETR did not complete
        Delete,    // DELE refused
        MakeDir,   // MKD refused
    };
    FtpError(Kind kind, int reply, const std::string& what, bool refused = false)
        : Error(what), kind_(kind), reply_(reply), refused_(refused)
    {
    }
    Kind kind() const { return kind_; }
    // The server's reply code (e.g. 550), or 0 when the failure had none.
    int reply() const { return reply_; }
    // 450 or 550: the server says the file or directory is not there.
    bool NotFound() const { return reply_ == 450 || reply_ == 550; }
    // The server refused the command itself: no data moved, and the session
    // is still usable (e.g. 451 to APPE onto an existing file).
    bool Refused() const { return refused_; }

private:
    Kind kind_;
    int reply_;
    bool refused_;
};

class FtpClient {
public:
    explicit FtpClient(FtpConfig settings);
    ~FtpClient();
    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    // From now on every call is charged to `spentMillis`, the run's account
    // of FTP time, which the caller keeps across the run's clients (the check's
    // and the upload's). A call is cut where `runTimeout` seconds are spent,
    // and a call when none are left fails at once, both with Deadline. The
    // data transfer of Upload is not charged: it has its own deadline by size.
    void ShareRunTime(std::int64_t& spentMillis);
    // Opens the control connection and logs in. Connect or Login on failure.
    void Connect();
    // True while the control connection is open.
    bool Connected() const;
    // PWD: the server's current directory as it reports it.
    std::string CurrentDir();
    // CWD to `dir`; Directory (with the reply, 550 when missing) on refusal.
    void ChangeDir(const std::string& dir);
    // LIST `specifier` (empty: plain LIST) in the current directory, read
    // line by line: `onLine` gets each non-empty line without its line end
    // (lines over kMaxListingLine are skipped) and returns true to stop there.
    // True when it stopped the listing (the connection is closed then: the
    // next call logs in afresh). Listing on refusal (NotFound() for 450/550),
    // Limit past kMaxListingBytes or kMaxListingLines.
    bool Scan(const std::string& specifier, const std::function<bool(std::string_view line)>& onLine);
    // The whole listing's lines (Scan to the end).
    std::vector<std::string> List(const std::string& specifier);
    // SIZE `path` after TYPE I: the size, or nothing when the server answers
    // 450/550 (absent). Transfer or Lost on any other failure.
    std::optional<std::int64_t> Size(const std::string& path);
    // Sends the bytes of `local` from `offset` on to `remote`: STOR when
    // offset is 0, APPE otherwise. The file is streamed, never loaded.
    // Transfer (or Lost) unless the server confirmed the complete transfer;
    // Refused() when the server turned the STOR/APPE down before any byte.
    // `onSent`, when given, sees every byte sent, in order, as it is read.
    // Sends at most `maxRateKbps` KiB/s when that is set.
    void Upload(const std::filesystem::path& local, const std::string& remote, std::int64_t offset,
                const std::function<void(const char*, std::size_t)>& onSent = {});
    // RNFR `from`, RNTO `to`. Rename on refusal.
    void Rename(const std::string& from, const std::string& to);
    // Both end the session: QUIT while the connection is still usable, then
    // close; harmless when none is open; never throw. The stages call them in
    // their own sequence, so both names stay.
    void Quit();
    void Disconnect();

    // The host as the log may show it ("host:port").
    std::string Where() const;
    // Whether the last Connect logged in through TLS (the server answered
    // AUTH TLS): what `linkhub --check` reports of a "tls = try" session.
    bool LoggedInWithTls() const;

    // The collector's side: taking archives off the server.

    // RETR `remote` into `local`, from byte `offset` on (REST first when it
    // is not 0): `local` is cut to `offset` bytes and the rest appended, so a
    // cut transfer resumes where the local copy ends. The file is streamed,
    // never held; `onReceived`, when given, sees every byte written, in order.
    // `expectedBytes` (the server's size, -1 when unknown) sets the deadline
    // as for an upload. Returns the bytes received by this call. Download
    // (or Lost) unless the server confirmed the complete transfer; Refused()
    // and NotFound() when the server turned the RETR down (a missing file, a
    // directory). The local file is not synced: that is the caller's step.
    std::int64_t Download(const std::string& remote, const std::filesystem::path& local, std::int64_t offset,
                          const std::function<void(const char*, std::size_t)>& onReceived = {},
                          std::int64_t expectedBytes = -1);
    // RETR `remote` from byte `offset` on into `onReceived` alone, no file:
    // a small piece such as the end of an archive. Fails as Download does.
    std::int64_t Fetch(const std::string& remote, std::int64_t offset,
                       const std::function<void(const char*, std::size_t)>& onReceived,
                       std::int64_t expectedBytes = -1);
    // DELE `path`. Delete on refusal (NotFound() when it is not there).
    void Delete(const std::string& path);
    // MKD `path`: true when it was made, false when the server refused
    // (often: it is there already; ChangeDir tells). Never drops the session
    // for a refusal.
    bool MakeDir(const std::string& path);
    // MDTM `path`: the modification time in seconds since 1970 (UTC), or
    // nothing when the server answers 450/550 or does not offer MDTM.
    std::optional<std::int64_t> ModificationTime(const std::string& path);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The most of a listing the client reads before it gives up on it.
inline constexpr std::size_t kMaxListingBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxListingLines = 200000;

// Seconds an upload of `bytes` may take: a minute, plus the bytes at
// `minRateKbps` KiB/s.
long UploadDeadlineSeconds(std::int64_t bytes, int minRateKbps);
// The rate an upload's deadline assumes: min_rate_kbps, or below it when
// max_rate_kbps caps the upload near or under that rate.
int UploadDeadlineRateKbps(const FtpConfig& cfg);

// `dir` and `rest` joined by exactly one "/".
std::string JoinRemote(const std::string& dir, const std::string& rest);

} // namespace linkhub::transfer
