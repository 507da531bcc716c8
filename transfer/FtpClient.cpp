#include "transfer/FtpClient.hpp"
#include "platform/FileOps.hpp"
#include "platform/Paths.hpp"
#include "platform/ServiceNotify.hpp"

#include "transfer/ListingParser.hpp"
#include "transfer/TlsMemory.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace linkhub::transfer {

namespace {

using Kind = FtpError::Kind;
using SteadyClock = std::chrono::steady_clock;

void GlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Text from the server, made safe for a log line.
std::string Printable(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '\r' || c == '\n')
            continue;
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    }
    return out;
}

void RefuseLineBreaks(const std::string& arg, Kind kind)
{
    if (arg.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw FtpError(kind, 0, "refused to send an FTP argument holding a line break: " + Printable(arg));
}

// Percent-encodes a path for an ftp:// URL, keeping "/" as separator.
std::string EncodePath(std::string_view path)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool IsConnectionLevel(CURLcode rc)
{
    switch (rc) {
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_FTP_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_COULDNT_CONNECT: return true;
    default: return false;
    }
}

// Reply lines kept of one request, and how much of each: enough for PWD's
// 257 and the last error, whatever a server sends in a multi-line reply.
constexpr std::size_t kRepliesKept = 64;
constexpr std::size_t kReplyLineKept = 2048;

// A listing as it arrives: cut into lines, each handed on as soon as it is whole.
struct ListingSink {
    const std::function<bool(std::string_view)>* onLine = nullptr;
    std::string line;
    bool overlong = false; // the current line passed kMaxListingLine: skipped
    std::size_t bytes = 0;
    std::size_t lines = 0;
    bool stopped = false; // onLine asked to stop
    bool tooLong = false; // a limit was passed

    // False when the transfer is to end here.
    bool EndLine()
    {
        ++lines;
        if (lines > kMaxListingLines) {
            tooLong = true;
            return false;
        }
        const bool skip = overlong;
        overlong = false;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!skip && !line.empty() && (*onLine)(line)) {
            stopped = true;
            return false;
        }
        line.clear();
        return true;
    }

    bool Take(const char* data, std::size_t n)
    {
        bytes += n;
        if (bytes > kMaxListingBytes) {
            tooLong = true;
            return false;
        }
        std::size_t start = 0;
        while (start < n) {
            const void* nl = std::memchr(data + start, '\n', n - start);
            const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) : n;
            if (!overlong) {
                // One byte over the bound is room for a CR before the LF.
                const std::size_t room = kMaxListingLine + 1 - line.size();
                if (end - start > room)
                    overlong = true;
                else
                    line.append(data + start, end - start);
            }
            if (!nl)
                break;
            if (!EndLine())
                return false;
            start = end + 1;
        }
        return true;
    }
};

} // namespace

int UploadDeadlineRateKbps(const FtpConfig& cfg)
{
    // A capped upload goes at most at the cap: the deadline allows half of it,
    // lest a slow line that keeps the cap's pace be cut as a stuck one.
    if (cfg.maxRateKbps > 0)
        return std::max(1, std::min(cfg.minRateKbps, cfg.maxRateKbps / 2));
    return cfg.minRateKbps;
}

long UploadDeadlineSeconds(std::int64_t bytes, int minRateKbps)
{
    const std::int64_t rate = static_cast<std::int64_t>(std::max(minRateKbps, 1)) * 1024;
    const std::int64_t transfer = bytes <= 0 ? 0 : (bytes + rate - 1) / rate;
    return static_cast<long>(60 + transfer);
}

std::string JoinRemote(const std::string& dir, const std::string& rest)
{
    std::string left = dir;
    while (!left.empty() && left.back() == '/')
        left.pop_back();
    std::size_t skip = 0;
    while (skip < rest.size() && rest[skip] == '/')
        ++skip;
    return left + "/" + rest.substr(skip);
}

struct FtpClient::Impl {
    FtpConfig cfg;
    std::string base; // ftp://host:port/
    CURL* h = nullptr;
    CURLM* multi = nullptr;                        // drives h; its cache keeps the control connection between requests
    curl_socket_t controlSocket = CURL_SOCKET_BAD; // after the last request
    bool loggedIn = false;
    std::string dirUrl;              // the URL of the directory the session is in
    std::deque<std::string> replies; // server reply lines of the last request (the last kRepliesKept)
    char errbuf[CURL_ERROR_SIZE] = {};
    bool debug = false;
    bool tlsRemembered = false; // tls = try, but this server did TLS before: required
    bool sessionTls = false;    // the last login went through AUTH TLS

    // Stall watchdog: nothing sent, received or answered for stallTimeout.
    curl_off_t lastMoved = -1;
    SteadyClock::time_point lastChange;
    bool stalled = false;

    // The whole request's deadline.
    std::chrono::milliseconds deadline{0};
    SteadyClock::time_point started;
    // The run's account of FTP time (ShareRunTime), and whether this
    // request's deadline is what is left of the run's rather than its own.
    std::int64_t* runSpent = nullptr;
    bool runCut = false;

    // Upload source.
    std::FILE* source = nullptr;
    const std::function<void(const char*, std::size_t)>* onSent = nullptr;

    explicit Impl(FtpConfig c) : cfg(std::move(c))
    {
        GlobalInit();
        const std::string& host = cfg.host;
        const bool v6 = host.find(':') != std::string::npos && host.front() != '[';
        base = "ftp://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(cfg.port) + "/";
        dirUrl = base;
        const char* env = std::getenv("LINKHUB_FTP_DEBUG");
        debug = env && std::strcmp(env, "1") == 0;
    }

    ~Impl() { Close(); }

    void Close()
    {
        if (h) {
            curl_easy_cleanup(h);
            h = nullptr;
        }
        if (multi) {
            curl_multi_cleanup(multi); // sends QUIT when the control connection is still usable
            multi = nullptr;
        }
        controlSocket = CURL_SOCKET_BAD;
        loggedIn = false;
        dirUrl = base;
    }

    static size_t OnHeader(char* data, size_t size, size_t n, void* self)
    {
        auto* me = static_cast<Impl*>(self);
        std::string line(data, std::min(size * n, kReplyLineKept));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (me->replies.size() >= kRepliesKept)
            me->replies.pop_front();
        me->replies.push_back(std::move(line));
        me->lastChange = SteadyClock::now();
        return size * n;
    }

    static size_t OnListing(char* data, size_t size, size_t n, void* sink)
    {
        return static_cast<ListingSink*>(sink)->Take(data, size * n) ? size * n : 0;
    }

    static size_t OnRead(char* buffer, size_t size, size_t n, void* self)
    {
        auto* me = static_cast<Impl*>(self);
        const size_t got = std::fread(buffer, size, n, me->source);
        if (got == 0 && std::ferror(me->source))
            return CURL_READFUNC_ABORT;
        if (me->onSent && *me->onSent)
            (*me->onSent)(buffer, got * size);
        return got;
    }

    static int OnProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow)
    {
        auto* me = static_cast<Impl*>(self);
        const auto now = SteadyClock::now();
        const curl_off_t moved = dlnow + ulnow;
        if (moved != me->lastMoved) {
            me->lastMoved = moved;
            me->lastChange = now;
            // A long upload that moves is not a hung agent; everything else
            // ends within the run's FTP time, well inside the watchdog, so a
            // listing dripped byte by byte keeps nothing alive.
            if (me->source)
                WatchdogAlive();
            return 0;
        }
        const int limit = std::max(me->cfg.stallTimeout, me->cfg.replyTimeout);
        if (now - me->lastChange > std::chrono::seconds(limit)) {
            me->stalled = true;
            return 1;
        }
        return 0;
    }

    static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void*)
    {
        if (type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT && type != CURLINFO_TEXT)
            return 0;
        std::string text(data, size);
        if (type == CURLINFO_HEADER_OUT && text.compare(0, 5, "PASS ") == 0)
            text = "PASS ****\r\n";
        const char* dir = type == CURLINFO_HEADER_IN ? "< " : type == CURLINFO_HEADER_OUT ? "> " : "* ";
        std::fprintf(stderr, "ftp %s%s", dir, Printable(text).c_str());
        std::fputc('\n', stderr);
        return 0;
    }

    // A fresh request on the kept connection: every option set anew.
    void Prepare(const std::string& url)
    {
        if (!h) {
            h = curl_easy_init();
            if (!h)
                throw FtpError(Kind::Connect, 0, "cannot start the FTP client (out of memory)");
        } else {
            curl_easy_reset(h); // keeps the live connection
        }
        replies.clear();
        errbuf[0] = '\0';
        stalled = false;
        lastMoved = -1;
        lastChange = SteadyClock::now();
        started = lastChange;
        std::chrono::milliseconds limit = std::chrono::seconds(cfg.operationTimeout);
        runCut = false;
        if (runSpent) {
            const std::chrono::milliseconds left = RunLeft();
            if (left <= std::chrono::milliseconds(0)) {
                Close();
                throw FtpError(Kind::Deadline, 0, "FTP work on " + Where() + " stopped: " + RunUsedUp());
            }
            if (left < limit) {
                limit = left;
                runCut = true;
            }
        }
        SetDeadline(limit);
        const long tls = (cfg.tls == TlsMode::Require || tlsRemembered) ? CURLUSESSL_ALL
                         : cfg.tls == TlsMode::Try                      ? CURLUSESSL_TRY
                                                                        : CURLUSESSL_NONE;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "ftp");
        curl_easy_setopt(h, CURLOPT_USERNAME, cfg.user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, cfg.password ? cfg.password->c_str() : "");
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(cfg.connectTimeout));
        curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(cfg.replyTimeout));
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(cfg.stallTimeout));
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Impl::OnProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(h, CURLOPT_FTP_USE_EPSV, 1L);
        curl_easy_setopt(h, CURLOPT_FTP_SKIP_PASV_IP, 1L);
        curl_easy_setopt(h, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
        curl_easy_setopt(h, CURLOPT_USE_SSL, tls);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        // TLS 1.3 servers send session tickets after the handshake; an upload
        // never reads them, and closing a data connection with unread bytes
        // makes the kernel reset it, which a server (vsftpd) takes for a
        // failed transfer (426). TLS 1.2 has no such tickets.
        curl_easy_setopt(h, CURLOPT_SSLVERSION,
                         (static_cast<long>(CURL_SSLVERSION_TLSv1_2) << 16) |
                             static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        if (!cfg.caFile.empty())
            curl_easy_setopt(h, CURLOPT_CAINFO, cfg.caFile.c_str());
        if (debug) {
            curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
            curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &Impl::OnDebug);
        }
    }

    // However the server trickles, the request ends after `limit`.
    void SetDeadline(std::chrono::milliseconds limit)
    {
        deadline = std::max(limit, std::chrono::milliseconds(1)); // 0 would mean no limit at all
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count()));
    }

    bool DeadlinePassed() const
    {
        return deadline.count() > 0 && SteadyClock::now() - started >= deadline - std::chrono::milliseconds(200);
    }

    std::chrono::milliseconds RunLeft() const
    {
        return std::chrono::milliseconds(std::int64_t{cfg.runTimeout} * 1000 - *runSpent);
    }

    std::string RunUsedUp() const
    {
        return "the run's " + std::to_string(cfg.runTimeout) + " s for FTP work are used up";
    }

    // One request on the handle; its time goes to the run's account unless
    // it is an upload's transfer, which has a deadline of its own.
    CURLcode Perform(bool charged = true)
    {
        const auto start = SteadyClock::now();
        const CURLcode rc = Drive();
        if (runSpent && charged)
            *runSpent += std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
        return rc;
    }

    // The request on h to its end. curl_easy_perform would do the same, but
    // it waits up to a second whenever curl holds no socket to wait on: that
    // is the moment after a 229/227 reply that came in without a wait, before
    // the data connection is opened, and it cost many data connections a
    // whole second on a fast server. Here curl is called again at once then.
    CURLcode Drive()
    {
        if (!multi) {
            multi = curl_multi_init();
            if (!multi)
                return CURLE_OUT_OF_MEMORY;
        }
        if (curl_multi_add_handle(multi, h) != CURLM_OK)
            return CURLE_FAILED_INIT;
        CURLcode result = CURLE_OK;
        for (bool done = false; !done;) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                result = CURLE_OUT_OF_MEMORY;
                break;
            }
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
                    result = msg->data.result;
                    done = true;
                }
            }
            if (done || running == 0)
                break;
            long wait = -1;
            curl_multi_timeout(multi, &wait);
            if (wait < 0 || wait > 1000)
                wait = 1000;
            fd_set readable;
            fd_set writable;
            fd_set failed;
            FD_ZERO(&readable);
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            int maxFd = -1;
            curl_multi_fdset(multi, &readable, &writable, &failed, &maxFd);
            if (maxFd < 0)
                wait = std::min(wait, 1L); // between sockets: curl wants to go on at once
            if (wait > 0)
                curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
        }
        curl_socket_t sock = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK)
            sock = CURL_SOCKET_BAD;
        controlSocket = sock;
        curl_multi_remove_handle(multi, h);
        return result;
    }

    long ReplyCode() const
    {
        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    // The last reply line the server sent, for the log.
    std::string LastReply() const
    {
        for (auto it = replies.rbegin(); it != replies.rend(); ++it)
            if (it->size() >= 3 && std::isdigit(static_cast<unsigned char>((*it)[0])))
                return Printable(*it);
        return {};
    }

    std::string Reason(CURLcode rc) const
    {
        switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST: return "the host name is unknown";
        case CURLE_COULDNT_CONNECT: return "the server refused or did not take the connection";
        case CURLE_LOGIN_DENIED: return "the server refused the account or password";
        case CURLE_OPERATION_TIMEDOUT:
            if (DeadlinePassed() && runCut)
                return RunUsedUp();
            if (DeadlinePassed())
                return "the server did not finish within " + std::to_string(deadline.count() / 1000) + " s";
            return "the server did not answer in time";
        case CURLE_ABORTED_BY_CALLBACK:
            return "nothing moved on the connection for " +
                   std::to_string(std::max(cfg.stallTimeout, cfg.replyTimeout)) + " s";
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING: return "the connection was cut";
        case CURLE_PARTIAL_FILE: return "the transfer ended early";
        case CURLE_REMOTE_DISK_FULL: return "the server's disk is full";
        case CURLE_USE_SSL_FAILED: return "the server offers no TLS, and the settings require it";
        case CURLE_PEER_FAILED_VERIFICATION:
            return std::string("the server's TLS certificate is not trusted (") + errbuf + ")";
        case CURLE_FTP_WEIRD_SERVER_REPLY:
        case CURLE_FTP_WEIRD_PASV_REPLY:
        case CURLE_FTP_WEIRD_227_FORMAT: return "the server's reply made no sense";
        case CURLE_FTP_CANT_GET_HOST:
        case CURLE_FTP_ACCEPT_FAILED: return "the data connection could not be opened";
        case CURLE_READ_ERROR: return "the local file could not be read";
        default: return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        }
    }

    [[noreturn]] void Fail(Kind kind, const std::string& what, CURLcode rc)
    {
        const int code = static_cast<int>(ReplyCode());
        Kind k = kind;
        // proftpd opens the listing of a missing name (150) and ends it with 450:
        // curl calls that a partial transfer, yet the server answered and the
        // control connection is intact, so the session goes on.
        const bool answeredNotFound = rc == CURLE_PARTIAL_FILE && (code == 450 || code == 550);
        if (kind != Kind::Connect && kind != Kind::Login &&
            (code == 421 || (IsConnectionLevel(rc) && !answeredNotFound)))
            k = Kind::Lost;
        if (kind == Kind::Connect && rc == CURLE_LOGIN_DENIED)
            k = Kind::Login;
        const bool runOver = rc == CURLE_OPERATION_TIMEDOUT && runCut && DeadlinePassed();
        if (runOver)
            k = Kind::Deadline;
        std::string msg = what + " on " + Where() + " failed: ";
        const bool refused = code != 421 && (rc == CURLE_QUOTE_ERROR || rc == CURLE_REMOTE_ACCESS_DENIED ||
                                             rc == CURLE_REMOTE_FILE_NOT_FOUND || rc == CURLE_FTP_COULDNT_RETR_FILE ||
                                             rc == CURLE_UPLOAD_FAILED);
        if (code == 421)
            msg += "the server closed the session";
        else if (refused)
            msg += "the server refused";
        else
            msg += Reason(rc);
        const std::string reply = LastReply();
        if (!reply.empty() && reply[0] >= '4')
            msg += " (server: " + reply + ")";
        if (k == Kind::Lost || k == Kind::Connect || k == Kind::Deadline) {
            // The connection is of no further use; the next call starts afresh.
            Close();
        }
        throw FtpError(k, code, msg, refused && k != Kind::Lost);
    }

    std::string Where() const { return cfg.host + ":" + std::to_string(cfg.port); }

    std::string DirUrl(const std::string& dir) const
    {
        std::string rest = dir;
        while (!rest.empty() && rest.front() == '/')
            rest.erase(0, 1);
        while (!rest.empty() && rest.back() == '/')
            rest.pop_back();
        return base + "%2F" + EncodePath(rest) + (rest.empty() ? "" : "/");
    }

    std::string FileUrl(const std::string& path) const
    {
        std::string rest = path;
        while (!rest.empty() && rest.front() == '/')
            rest.erase(0, 1);
        return base + "%2F" + EncodePath(rest);
    }

    // Control commands sent after curl's own steps on the kept connection.
    CURLcode PerformQuote(const std::vector<std::string>& commands, bool after)
    {
        curl_slist* list = nullptr;
        for (const auto& c : commands)
            list = curl_slist_append(list, c.c_str());
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> guard(list, &curl_slist_free_all);
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(h, after ? CURLOPT_POSTQUOTE : CURLOPT_QUOTE, list);
        return Perform();
    }

    void RequireLogin(Kind kind)
    {
        if (!loggedIn || !h)
            throw FtpError(kind, 0, "FTP session with " + Where() + " is not open");
    }
};

FtpClient::FtpClient(FtpConfig settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

FtpClient::~FtpClient() = default;

std::string FtpClient::Where() const { return impl_->Where(); }

void FtpClient::ShareRunTime(std::int64_t& spentMillis) { impl_->runSpent = &spentMillis; }

void FtpClient::Connect()
{
    Impl& m = *impl_;
    m.Close();
    if (m.cfg.host.empty())
        throw FtpError(Kind::Connect, 0, "no FTP host is set");
    const bool remember = m.cfg.tls == TlsMode::Try && !m.cfg.tlsMemory.empty();
    m.tlsRemembered = remember && TlsSeenBefore(m.cfg.tlsMemory, m.Where());
    m.Prepare(m.base);
    curl_easy_setopt(m.h, CURLOPT_NOBODY, 1L);
    const CURLcode rc = m.Perform();
    if (rc == CURLE_USE_SSL_FAILED && m.tlsRemembered) {
        m.Close();
        throw FtpError(Kind::Connect, 0,
                       "FTP login as " + m.cfg.user + " on " + m.Where() +
                           " failed: the server offered TLS before: refusing to send the password in clear (to "
                           "accept that it dropped TLS, delete " +
                           m.cfg.tlsMemory + ")");
    }
    if (rc != CURLE_OK)
        m.Fail(Kind::Connect, "FTP login as " + m.cfg.user, rc);
    m.loggedIn = true;
    // 234 answers AUTH TLS: from now on this server is held to it.
    const bool didTls = std::any_of(m.replies.begin(), m.replies.end(),
                                    [](const std::string& line) { return line.compare(0, 4, "234 ") == 0; });
    m.sessionTls = didTls;
    if (remember && didTls && !m.tlsRemembered)
        RememberTls(m.cfg.tlsMemory, m.Where());
}

bool FtpClient::LoggedInWithTls() const { return impl_->sessionTls; }

bool FtpClient::Connected() const
{
    const Impl& m = *impl_;
    return m.loggedIn && m.h && m.controlSocket != CURL_SOCKET_BAD;
}

std::string FtpClient::CurrentDir()
{
    Impl& m = *impl_;
    m.RequireLogin(Kind::Directory);
    m.Prepare(m.dirUrl);
    const CURLcode rc = m.PerformQuote({"PWD"}, true);
    if (rc != CURLE_OK)
        m.Fail(Kind::Directory, "FTP PWD", rc);
    for (auto it = m.replies.rbegin(); it != m.replies.rend(); ++it) {
        const std::string& line = *it;
        if (line.compare(0, 4, "257 ") != 0)
            continue;
        // 257 "<path with "" for each quote>" comment
        const auto open = line.find('"');
        if (open == std::string::npos)
            break;
        std::string path;
        for (std::size_t i = open + 1; i < line.size(); ++i) {
            if (line[i] == '"') {
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    path += '"';
                    ++i;
                    continue;
                }
                return path;
            }
            path += line[i];
        }
        break;
    }
    throw FtpError(Kind::Directory, static_cast<int>(m.ReplyCode()),
                   "FTP PWD on " + m.Where() + " failed: the server's reply held no directory (" + m.LastReply() + ")");
}

void FtpClient::ChangeDir(const std::string& dir)
{
    Impl& m = *impl_;
    m.RequireLogin(Kind::Directory);
    RefuseLineBreaks(dir, Kind::Directory);
    const std::string url = m.DirUrl(dir);
    m.Prepare(url);
    curl_easy_setopt(m.h, CURLOPT_NOBODY, 1L);
    const CURLcode rc = m.Perform();
    if (rc != CURLE_OK)
        m.Fail(Kind::Directory, "FTP change into " + Printable(dir), rc);
    m.dirUrl = url;
}

bool FtpClient::Scan(const std::string& specifier, const std::function<bool(std::string_view)>& onLine)
{
    Impl& m = *impl_;
    m.RequireLogin(Kind::Listing);
    RefuseLineBreaks(specifier, Kind::Listing);
    m.Prepare(m.dirUrl);
    ListingSink sink;
    sink.onLine = &onLine;
    const std::string command = specifier.empty() ? "LIST" : "LIST " + specifier;
    curl_easy_setopt(m.h, CURLOPT_CUSTOMREQUEST, command.c_str());
    curl_easy_setopt(m.h, CURLOPT_WRITEFUNCTION, &Impl::OnListing);
    curl_easy_setopt(m.h, CURLOPT_WRITEDATA, &sink);
    const CURLcode rc = m.Perform();
    if (sink.stopped || sink.tooLong) {
        // The listing was cut short: what the server sends next is unknown.
        m.Close();
        if (sink.stopped)
            return true;
        throw FtpError(Kind::Limit, 0,
                       "FTP " + Printable(command) + " on " + m.Where() + " failed: the listing is longer than " +
                           std::to_string(kMaxListingBytes / (1024 * 1024)) + " MiB or " +
                           std::to_string(kMaxListingLines) + " lines");
    }
    if (rc != CURLE_OK)
        m.Fail(Kind::Listing, "FTP " + Printable(command), rc);
    // The last line may lack its line end.
    if (!sink.line.empty() || sink.overlong)
        return !sink.EndLine() && sink.stopped;
    return false;
}

std::vector<std::string> FtpClient::List(const std::string& specifier)
{
    std::vector<std::string> lines;
    Scan(specifier, [&lines](std::string_view line) {
        lines.emplace_back(line);
        return false;
    });
    return lines;
}

std::optional<std::int64_t> FtpClient::Size(const std::string& path)
{
    Impl& m = *impl_;
    m.RequireLogin(Kind::Transfer);
    RefuseLineBreaks(path, Kind::Transfer);
    m.Prepare(m.dirUrl);
    // SIZE only after TYPE I: several servers refuse it in ASCII mode with 550,
    // which would read as "absent". The "*" lets curl take a refused SIZE
    // without dropping the control connection (it drops it after any refused
    // quote command), which would cost a fresh login for each absent name.
    const CURLcode rc = m.PerformQuote({"TYPE I", "*SIZE " + path}, false);
    if (rc != CURLE_OK)
        m.Fail(Kind::Transfer, "FTP SIZE " + Printable(path), rc);
    const long code = m.ReplyCode();
    if (code == 450 || code == 550)
        return std::nullopt;
    if (code >= 400)
        m.Fail(Kind::Transfer, "FTP SIZE " + Printable(path), CURLE_QUOTE_ERROR);
    for (auto it = m.replies.rbegin(); it != m.replies.rend(); ++it) {
        if (it->compare(0, 4, "213 ") != 0)
            continue;
        char* end = nullptr;
        const long long size = std::strtoll(it->c_str() + 4, &end, 10);
        if (end != it->c_str() + 4 && size >= 0)
            return static_cast<std::int64_t>(size);
        break;
    }
    throw FtpError(Kind::Transfer, static_cast<int>(m.ReplyCode()),
                   "FTP SIZE " + Printable(path) + " on " + m.Where() + " failed: the reply held no size (" +
                       m.LastReply() + ")");
}

void FtpClient::Upload(const std::filesystem::path& local, const std::string& remote, std::int64_t offset,
                       const std::function<void(const char*, std::size_t)>& onSent)
{
    Impl& m = *impl_;
    m.RequireLogin(Kind::Transfer);
    RefuseLineBreaks(remote, Kind::Transfer);
    std::error_code ec;
    const auto total = static_cast<std::int64_t>(std::filesystem::file_size(local, ec));
    if (ec)
        throw MakeFileError("cannot read the archive to upload", Utf8FromPath(local), ec.value());
    if (offset < 0 || offset > total)
        throw FtpError(Kind::Transfer, 0,
                       "upload of " + Utf8FromPath(local) + " cannot resume at byte " + std::to_string(offset) +
                           " of " + std::to_string(total));
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(OpenCFile(local, "rb"), &std::fclose);
    if (!file)
        throw MakeFileError("cannot open the archive to upload", Utf8FromPath(local), errno);
    if (!SeekCFile(file.get(), offset))
        throw MakeFileError("cannot seek in the archive to upload", Utf8FromPath(local), errno);
    m.source = file.get();
    m.onSent = &onSent;
    m.Prepare(m.FileUrl(remote));
    curl_easy_setopt(m.h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(m.h, CURLOPT_APPEND, offset > 0 ? 1L : 0L);
    curl_easy_setopt(m.h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(total - offset));
    curl_easy_setopt(m.h, CURLOPT_READFUNCTION, &Impl::OnRead);
    curl_easy_setopt(m.h, CURLOPT_READDATA, &m);
    if (m.cfg.maxRateKbps > 0) {
        // libcurl paces by whole buffers: one of about a quarter second at
        // the cap (16 KiB at least, libcurl's smallest) keeps the line's use
        // even instead of bursts of 512 KiB at full speed.
        const long rate = static_cast<long>(m.cfg.maxRateKbps) * 1024L;
        curl_easy_setopt(m.h, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(rate));
        curl_easy_setopt(m.h, CURLOPT_UPLOAD_BUFFERSIZE, std::clamp(rate / 4, 16L * 1024L, 512L * 1024L));
    } else {
        curl_easy_setopt(m.h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
    }
    m.SetDeadline(std::chrono::seconds(UploadDeadlineSeconds(total - offset, UploadDeadlineRateKbps(m.cfg))));
    m.runCut = false;
    const CURLcode rc = m.Perform(false);
    m.source = nullptr;
    m.onSent = nullptr;
    const std::string what = std::string(offset > 0 ? "FTP append to " : "FTP upload to ") + Printable(remote);
    if (rc != CURLE_OK)
        m.Fail(Kind::Transfer, what, rc);
    curl_off_t sent = 0;
    curl_easy_getinfo(m.h, CURLINFO_SIZE_UPLOAD_T, &sent);
    if (sent != total - offset)
        throw FtpError(Kind::Transfer, static_cast<int>(m.ReplyCode()),
                       what + " on " + m.Where() + " failed: sent " + std::to_string(sent) + " of " +
                           std::to_string(total - offset) + " bytes");
    // After an upload curl's session sits in the file's directory.
    m.dirUrl = m.FileUrl(remote.substr(0, remote.rfind('/') + 1));
}

void FtpClient::Rename(const std::string& from, const std::string& to)
{
    Impl& m = *impl_;
    m.RequireLogin(Kind::Rename);
    RefuseLineBreaks(from, Kind::Rename);
    RefuseLineBreaks(to, Kind::Rename);
    m.Prepare(m.dirUrl);
    const CURLcode rc = m.PerformQuote({"RNFR " + from, "RNTO " + to}, false);
    if (rc != CURLE_OK)
        m.Fail(Kind::Rename, "FTP rename of " + Printable(from) + " to " + Printable(to), rc);
}

void FtpClient::Quit() { impl_->Close(); }

void FtpClient::Disconnect() { impl_->Close(); }

} // namespace linkhub::transfer

// The collector's operations. They come after the agent's, on the same kept
// session and with the same failure rules.
namespace linkhub::transfer {

namespace {

// A download's bytes on their way to the file and the caller. libcurl hands
// them over 16 KiB at a time (its largest piece for a write callback): they
// are gathered into batches of half a megabyte, and a thread of its own
// writes each batch and hands it to the caller while the next one arrives.
// Piece by piece, the file took two writes per piece and the collector's
// hash and check a call each; and receiving waited for all of it. The
// file's bytes are sent on to the disk every few megabytes as they come, so
// that the caller's fsync at the end (a tenth of a second for 100 MB here)
// finds little left to write.
class DownloadSink {
public:
    static constexpr std::size_t kBatch = 512 * 1024;
    static constexpr std::int64_t kWriteOut = 8 << 20;

    // `offset`: where in the file the bytes go.
    DownloadSink(std::FILE* file, std::int64_t offset, const std::function<void(const char*, std::size_t)>* onReceived)
        : file_(file), offset_(offset), onReceived_(onReceived && *onReceived ? onReceived : nullptr)
    {
        for (auto& b : batch_)
            b.data.resize(kBatch);
        worker_ = std::thread([this] { Pass(); });
    }
    ~DownloadSink() { Finish(); }
    DownloadSink(const DownloadSink&) = delete;
    DownloadSink& operator=(const DownloadSink&) = delete;

    // On curl's thread: false once the bytes can no longer be passed on.
    bool Add(const char* data, std::size_t n)
    {
        while (n > 0) {
            Batch& b = batch_[filling_];
            const std::size_t k = std::min(n, kBatch - b.held);
            std::memcpy(b.data.data() + b.held, data, k);
            b.held += k;
            data += k;
            n -= k;
            if (b.held == kBatch && !Hand())
                return false;
        }
        return true;
    }
    // After the transfer, whatever its end: the last bytes passed on, the
    // thread ended. Returns the bytes written and passed on; rethrows what
    // the caller's function threw.
    std::int64_t Finish()
    {
        if (worker_.joinable()) {
            if (batch_[filling_].held > 0)
                Hand();
            {
                std::lock_guard lock(m_);
                ending_ = true;
            }
            ready_.notify_one();
            worker_.join();
        }
        return passed_;
    }
    bool WriteFailed() const { return error_ != 0; }
    int Error() const { return error_; }
    void RethrowCaught() const
    {
        if (caught_)
            std::rethrow_exception(caught_);
    }

private:
    struct Batch {
        std::vector<char> data;
        std::size_t held = 0;
        bool full = false; // handed over, not yet passed on
    };

    // The batch being filled goes to the thread; the other is filled next,
    // once the thread is done with it.
    bool Hand()
    {
        std::unique_lock lock(m_);
        batch_[filling_].full = true;
        ready_.notify_one();
        filling_ ^= 1;
        free_.wait(lock, [&] { return !batch_[filling_].full || failed_; });
        batch_[filling_].held = 0;
        return !failed_;
    }
    void Pass()
    {
        for (int next = 0;; next ^= 1) {
            Batch& b = batch_[next];
            {
                std::unique_lock lock(m_);
                ready_.wait(lock, [&] { return b.full || ending_; });
                if (!b.full)
                    return;
            }
            if (!failed_) {
                try {
                    if (file_ && std::fwrite(b.data.data(), 1, b.held, file_) != b.held) {
                        error_ = errno != 0 ? errno : EIO;
                    } else {
                        if (file_ && passed_ + static_cast<std::int64_t>(b.held) - writtenOut_ >= kWriteOut) {
                            const std::int64_t upTo = passed_ + static_cast<std::int64_t>(b.held);
                            StartWritingOut(file_, offset_ + writtenOut_, upTo - writtenOut_);
                            writtenOut_ = upTo;
                        }
                        if (onReceived_)
                            (*onReceived_)(b.data.data(), b.held);
                    }
                } catch (...) {
                    caught_ = std::current_exception();
                }
            }
            std::lock_guard lock(m_);
            if (error_ != 0 || caught_)
                failed_ = true;
            else
                passed_ += static_cast<std::int64_t>(b.held);
            b.full = false;
            free_.notify_one();
        }
    }

    std::FILE* file_;
    std::int64_t offset_;
    const std::function<void(const char*, std::size_t)>* onReceived_;
    std::int64_t writtenOut_ = 0; // bytes from offset_ on sent on to the disk
    std::array<Batch, 2> batch_;
    int filling_ = 0;
    std::int64_t passed_ = 0;
    int error_ = 0;
    std::exception_ptr caught_;
    std::mutex m_;
    std::condition_variable ready_, free_;
    bool failed_ = false, ending_ = false;
    std::thread worker_;
};

size_t OnDownload(char* data, size_t size, size_t n, void* self)
{
    const size_t bytes = size * n;
    return static_cast<DownloadSink*>(self)->Add(data, bytes) ? bytes : 0;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? static_cast<unsigned>(-3) : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "213 YYYYMMDDHHMMSS[.sss]" → seconds since 1970, UTC.
std::optional<std::int64_t> ParseMdtm(const std::string& line)
{
    if (line.size() < 18 || line.compare(0, 4, "213 ") != 0)
        return std::nullopt;
    int v[6] = {};
    const int widths[6] = {4, 2, 2, 2, 2, 2};
    std::size_t pos = 4;
    for (int i = 0; i < 6; ++i) {
        int value = 0;
        for (int k = 0; k < widths[i]; ++k, ++pos) {
            const char c = line[pos];
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + (c - '0');
        }
        v[i] = value;
    }
    if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 60)
        return std::nullopt;
    return DaysFromCivil(v[0], static_cast<unsigned>(v[1]), static_cast<unsigned>(v[2])) * 86400 + v[3] * 3600 +
           v[4] * 60 + v[5];
}

} // namespace

std::int64_t FtpClient::Download(const std::string& remote, const std::filesystem::path& local, std::int64_t offset,
                                 const std::function<void(const char*, std::size_t)>& onReceived,
                                 std::int64_t expectedBytes)
{
    Impl& m = *impl_;
    m.RequireLogin(Kind::Download);
    RefuseLineBreaks(remote, Kind::Download);
    if (offset < 0)
        throw FtpError(Kind::Download, 0,
                       "download of " + Printable(remote) + " cannot resume at byte " + std::to_string(offset));
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, &std::fclose);
    if (!local.empty()) {
        // "a" would ignore the cut below on some systems; open for update instead.
        file.reset(OpenCFile(local, "r+b"));
        if (!file && errno == ENOENT)
            file.reset(OpenCFile(local, "w+b"));
        if (!file)
            throw MakeFileError("cannot open the file to download into", Utf8FromPath(local), errno);
        std::error_code ec;
        std::filesystem::resize_file(local, static_cast<std::uintmax_t>(offset), ec);
        if (ec)
            throw MakeFileError("cannot cut the file to download into", Utf8FromPath(local), ec.value());
        if (!SeekCFile(file.get(), offset))
            throw MakeFileError("cannot seek in the file to download into", Utf8FromPath(local), errno);
    }
    DownloadSink sink(file.get(), offset, &onReceived);
    m.Prepare(m.FileUrl(remote));
    curl_easy_setopt(m.h, CURLOPT_WRITEFUNCTION, &OnDownload);
    curl_easy_setopt(m.h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(m.h, CURLOPT_BUFFERSIZE, 512L * 1024L);
    if (offset > 0)
        curl_easy_setopt(m.h, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(offset));
    // A size the caller does not know gives no deadline by size: the stall
    // limit still ends a transfer that stops moving.
    m.SetDeadline(std::chrono::seconds(
        expectedBytes >= 0 ? UploadDeadlineSeconds(expectedBytes - offset, m.cfg.minRateKbps) : 24L * 3600L));
    // Like an upload's transfer, a download has its own deadline by size.
    const CURLcode rc = m.Perform(false);
    // What arrived before a failure is in the file too: a resumed download goes on from there.
    const std::int64_t received = sink.Finish();
    const std::string what = std::string(offset > 0 ? "FTP resumed download of " : "FTP download of ") +
                             Printable(remote);
    sink.RethrowCaught();
    if (sink.WriteFailed())
        throw MakeFileError("cannot write the download of " + Printable(remote), Utf8FromPath(local), sink.Error());
    if (file && std::fflush(file.get()) != 0)
        throw MakeFileError("cannot write the download of " + Printable(remote), Utf8FromPath(local), errno);
    if (rc != CURLE_OK)
        m.Fail(Kind::Download, what, rc);
    if (expectedBytes >= 0 && offset + received != expectedBytes)
        throw FtpError(Kind::Download, static_cast<int>(m.ReplyCode()),
                       what + " on " + m.Where() + " failed: received " + std::to_string(offset + received) + " of " +
                           std::to_string(expectedBytes) + " bytes");
    m.dirUrl = m.FileUrl(remote.substr(0, remote.rfind('/') + 1));
    return received;
}

std::int64_t FtpClient::Fetch(const std::string& remote, std::int64_t offset,
                              const std::function<void(const char*, std::size_t)>& onReceived,
                              std::int64_t expectedBytes)
{
    return Download(remote, {}, offset, onReceived, expectedBytes);
}

void FtpClient::Delete(const std::string& path)
{
    Impl& m = *impl_;
    m.RequireLogin(Kind::Delete);
    RefuseLineBreaks(path, Kind::Delete);
    m.Prepare(m.dirUrl);
    // "*": a refused DELE keeps the session; the reply code says what happened.
    const CURLcode rc = m.PerformQuote({"*DELE " + path}, false);
    if (rc != CURLE_OK)
        m.Fail(Kind::Delete, "FTP delete of " + Printable(path), rc);
    const long code = m.ReplyCode();
    if (code >= 400)
        throw FtpError(Kind::Delete, static_cast<int>(code),
                       "FTP delete of " + Printable(path) + " on " + m.Where() +
                           " failed: the server refused (server: " + m.LastReply() + ")",
                       true);
}

bool FtpClient::MakeDir(const std::string& path)
{
    Impl& m = *impl_;
    m.RequireLogin(Kind::MakeDir);
    RefuseLineBreaks(path, Kind::MakeDir);
    m.Prepare(m.dirUrl);
    const CURLcode rc = m.PerformQuote({"*MKD " + path}, false);
    if (rc != CURLE_OK)
        m.Fail(Kind::MakeDir, "FTP make directory " + Printable(path), rc);
    return m.ReplyCode() < 400;
}

std::optional<std::int64_t> FtpClient::ModificationTime(const std::string& path)
{
    Impl& m = *impl_;
    m.RequireLogin(Kind::Transfer);
    RefuseLineBreaks(path, Kind::Transfer);
    m.Prepare(m.dirUrl);
    const CURLcode rc = m.PerformQuote({"*MDTM " + path}, false);
    if (rc != CURLE_OK)
        m.Fail(Kind::Transfer, "FTP MDTM " + Printable(path), rc);
    if (m.ReplyCode() >= 400)
        return std::nullopt;
    for (auto it = m.replies.rbegin(); it != m.replies.rend(); ++it)
        if (auto t = ParseMdtm(*it))
            return t;
    return std::nullopt;
}

} // namespace linkhub::transfer
