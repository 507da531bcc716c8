/*
 * Serves the fleet's HTML pages, JSON API, metrics and archive downloads over HTTP or HTTPS, from
 * a thread of its own. Bind must run first: it checks the web settings, loads the optional users
 * file, builds a plain or TLS server, opens the SQLite catalog under the store path, registers the
 * routes and binds the port. Start then runs the listener on a new thread, and Stop, which the
 * destructor also calls, stops the server and joins that thread. Every route goes through Guard,
 * which drops brotli from Accept-Encoding, checks the Basic login against the users file and a
 * per-address limiter, sets shared headers and turns any exception into a 500. The mute and unmute
 * posts also need an admin and a matching Origin, and they answer with a redirect to the branch's
 * page.
 */
#include "fleet/WebServer.hpp"

#include "fleet/Catalog.hpp"
#include "fleet/Metrics.hpp"
#include "fleet/Report.hpp"
#include "fleet/WebAccess.hpp"
#include "fleet/WebPage.hpp"
#include "platform/IniFile.hpp"

#include <httplib.h>
#include <libdeflate.h>
#include <sodium.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace linkhub::fleet {

namespace {

// The owner that CheckSettingsFilePermissions is given for the TLS key in Bind.
const SettingsFileOwner kKeyOwner{"linkhub-fleet", "the collector's user", "read the page's TLS key"};

// Seconds since the epoch. Each handler reads the clock itself, so mute checks and pages use the
// time of their own request.
std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Splits the Cookie header on ';', trims leading spaces from each part and returns what follows
// the first part that starts with name and '='. For example, "a=1; lang=ar" with name "lang" gives
// "ar". An absent cookie and an empty one both give an empty string.
std::string CookieValue(const std::string& cookies, const std::string& name)
{
    std::size_t pos = 0;
    while (pos < cookies.size()) {
        std::size_t end = cookies.find(';', pos);
        if (end == std::string::npos)
            end = cookies.size();
        std::string part = cookies.substr(pos, end - pos);
        part.erase(0, part.find_first_not_of(' '));
        if (part.starts_with(name + "="))
            return part.substr(name.size() + 1);
        // Steps past the ';'. After the last part this goes beyond the size, which ends the loop.
        pos = end + 1;
    }
    return {};
}

// Decodes standard Base64 with padding (libsodium's ORIGINAL variant) and gives nullopt for any
// input it rejects.
std::optional<std::string> Base64Decode(const std::string& text)
{
    // A buffer as long as the text is always enough, because decoding shrinks the data. It is cut
    // to the decoded length below.
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

// Debian's cpp-httplib answers brotli at its top quality: seconds for a page
// of thousands of branches, where gzip takes milliseconds and is small
// enough. A client that takes both gets gzip.
void RefuseBrotli(const httplib::Request& req)
{
    // The server's own request object, handed on as const: changing it is sound.
    auto& headers = const_cast<httplib::Request&>(req).headers;
    const auto [first, last] = headers.equal_range("Accept-Encoding"); // names compare without case
    for (auto it = first; it != last; ++it) {
        std::string kept, token;
        std::istringstream in(it->second);
        // Keeps every comma-separated token except br, bare or with parameters. For example,
        // "gzip, br;q=1, deflate" becomes "gzip, deflate", and a header holding only br becomes
        // empty.
        while (std::getline(in, token, ',')) {
            token.erase(0, token.find_first_not_of(' '));
            if (token == "br" || token.starts_with("br;") || token.starts_with("br "))
                continue;
            kept += (kept.empty() ? "" : ", ") + token;
        }
        // The header is rewritten in place, so the library's later choice of encoding never sees
        // br.
        it->second = kept;
    }
}

// The API's JSON is gzipped here, by libdeflate: megabytes of it take a
// fraction of the time the library's zlib at its default level takes. The
// type with its charset is one the library does not compress again.
void Json(const httplib::Request& req, httplib::Response& res, std::string body)
{
    const char* const type = "application/json; charset=utf-8";
    // Vary keeps caches from handing a gzipped answer to a client that did not ask for one.
    res.set_header("Vary", "Accept-Encoding");
    // Bodies under 1 KiB go out plain, and so does any body for a client whose Accept-Encoding
    // does not contain "gzip".
    if (body.size() < 1024 || req.get_header_value("Accept-Encoding").find("gzip") == std::string::npos)
        return res.set_content(std::move(body), type);
    // A new compressor at level 4 for each response, so the server's threads share no compressor.
    libdeflate_compressor* c = libdeflate_alloc_compressor(4);
    if (!c)
        return res.set_content(std::move(body), type);
    // The buffer is sized to libdeflate's bound. A result of 0 means the output did not fit, and
    // the body is then sent uncompressed.
    std::string packed(libdeflate_gzip_compress_bound(c, body.size()), '\0');
    const std::size_t n = libdeflate_gzip_compress(c, body.data(), body.size(), packed.data(), packed.size());
    libdeflate_free_compressor(c);
    if (n == 0)
        return res.set_content(std::move(body), type);
    packed.resize(n);
    res.set_header("Content-Encoding", "gzip");
    res.set_content(std::move(packed), type);
}

// Who passed Authorize. Without a users file it stays default: Viewer, with no name.
struct Access {
    Role role = Role::Viewer;
    std::string user;
};

} // namespace

// The server's state for its whole life. The catalog and the users are shared by every handler
// thread; the scheme and host feed the Origin check and Address.
struct WebServer::Impl {
    FleetConfig config;
    Log log;
    std::unique_ptr<httplib::Server> server;
    std::unique_ptr<Catalog> catalog;
    // Empty when no users file is set, which leaves every route open with the Viewer role.
    std::optional<WebUsers> users;
    LoginLimiter limiter;
    std::string scheme = "http";
    std::string host;
    // The bound port, or the one the system picked when the listen address asks for port 0.
    int port = 0;
    std::thread thread;

    // With no users file, everyone gets Viewer access. Otherwise an address the limiter blocks
    // gets 429 and Retry-After before its credentials are looked at. Only a Basic header that
    // fails counts against the address and is logged. A request with no header just gets the 401
    // challenge, and a success clears the address in the limiter.
    std::optional<Access> Authorize(const httplib::Request& req, httplib::Response& res)
    {
        if (!users)
            return Access{};
        const std::string& address = req.remote_addr;
        if (const auto wait = limiter.Blocked(address, Now()); wait > 0) {
            res.status = 429;
            res.set_header("Retry-After", std::to_string(wait));
            res.set_content("Too many failed logins from this address: wait " + std::to_string(wait) + " s.\n",
                            "text/plain; charset=utf-8");
            return std::nullopt;
        }
        const std::string header = req.get_header_value("Authorization");
        std::optional<Role> role;
        std::string user;
        if (header.starts_with("Basic ")) {
            // Splits at the first colon, so a password may contain colons but a user name cannot.
            if (const auto pair = Base64Decode(header.substr(6)); pair && pair->find(':') != std::string::npos) {
                user = pair->substr(0, pair->find(':'));
                role = users->Check(user, pair->substr(pair->find(':') + 1));
            }
            if (!role) {
                limiter.Failed(address, Now());
                // The name goes into the log only when UsableUserName accepts it.
                log("web: failed login" + (UsableUserName(user) ? " as " + user : std::string()) + " from " + address);
            }
        }
        if (!role) {
            res.status = 401;
            res.set_header("WWW-Authenticate", "Basic realm=\"linkhub-fleet\", charset=\"UTF-8\"");
            res.set_content("Log in with a user of the fleet's users file.\n", "text/plain; charset=utf-8");
            return std::nullopt;
        }
        limiter.Succeeded(address);
        return Access{*role, user};
    }

    // Every page behind the login; every failure a 500 that says little.
    httplib::Server::Handler Guard(std::function<void(const httplib::Request&, httplib::Response&, const Access&)> f)
    {
        // Brotli is refused before Authorize, so the 401 and 429 answers are encoded the same way
        // as pages. When Authorize gives nothing, it has already written the response.
        return [this, f = std::move(f)](const httplib::Request& req, httplib::Response& res) {
            RefuseBrotli(req);
            const auto access = Authorize(req, res);
            if (!access)
                return;
            // These headers are set only once the login has passed.
            res.set_header("Cache-Control", "no-store");
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("Referrer-Policy", "no-referrer");
            try {
                f(req, res, *access);
            } catch (const std::exception& e) {
                log(std::string("web: ") + req.path + ": " + e.what());
                res.status = 500;
                res.set_content("The fleet's catalog could not be read; the collector's log says why.\n",
                                "text/plain; charset=utf-8");
            }
        };
    }

    // Builds the page's view from the request. An explicit ?lang=ar or ?lang=en is also stored in
    // a cookie for 31536000 s (365 days), so later pages keep it. sort, dir and q are passed on as
    // given, and only dir=desc sorts descending.
    PageView View(const httplib::Request& req, httplib::Response& res, const Access& access)
    {
        PageView v;
        const std::string asked = req.get_param_value("lang");
        v.lang = ChooseLang(asked, CookieValue(req.get_header_value("Cookie"), "lang"),
                            req.get_header_value("Accept-Language"));
        if (asked == "ar" || asked == "en")
            res.set_header("Set-Cookie", "lang=" + asked + "; Path=/; Max-Age=31536000; SameSite=Lax");
        v.admin = access.role == Role::Admin;
        v.user = access.user;
        v.now = Now();
        v.sort = req.get_param_value("sort");
        v.descending = req.get_param_value("dir") == "desc";
        v.filter = req.get_param_value("q");
        return v;
    }

    static void Html(httplib::Response& res, const std::string& page)
    {
        // Allows only inline style and script and data: images, with forms posting only to this
        // origin, which fits a page that loads nothing from elsewhere.
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:; "
                       "form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
        res.set_content(page, "text/html; charset=utf-8");
    }

    static void NotFound(httplib::Response& res, const std::string& what)
    {
        res.status = 404;
        res.set_content(what + "\n", "text/plain; charset=utf-8");
    }

    // An admin's change of a branch, from the page's own form: a form another
    // site makes the browser send carries that site's Origin.
    bool MayChange(const httplib::Request& req, httplib::Response& res, const Access& a)
    {
        if (a.role != Role::Admin) {
            res.status = 403;
            res.set_content("Muting is for admins.\n", "text/plain; charset=utf-8");
            return false;
        }
        const std::string origin = req.get_header_value("Origin");
        if (!origin.empty() && origin != scheme + "://" + req.get_header_value("Host")) {
            res.status = 403;
            res.set_content("A change must come from this page.\n", "text/plain; charset=utf-8");
            return false;
        }
        return true;
    }

    static void BackTo(httplib::Response& res, const std::string& branch)
    {
        // 303 makes the browser follow the POST with a GET of the branch's page.
        res.status = 303;
        res.set_header("Location", "/branch/" + UrlEscape(branch));
    }

    void Routes()
    {
        auto& s = *server;
        // The greedy capture takes everything before the final "/mute", so a name that contains
        // slashes is captured whole.
        s.Post(R"(/branch/(.+)/mute)", Guard([this](const auto& req, auto& res, const Access& a) {
                   if (!MayChange(req, res, a))
                       return;
                   const std::string branch = req.matches[1];
                   const std::string reason = req.get_param_value("reason");
                   // until must parse and lie in the future, and the reason needs a non-blank
                   // character and at most 200 bytes. Otherwise the answer is 400 and nothing
                   // changes.
                   const auto until = ParseUtcTime(req.get_param_value("until"));
                   if (!until || *until <= Now() || reason.find_first_not_of(" \t") == std::string::npos ||
                       reason.size() > 200) {
                       res.status = 400;
                       return res.set_content("A mute needs a day to come (2026-12-20) and a reason.\n",
                                              "text/plain; charset=utf-8");
                   }
                   // The catalog returns false for an unknown branch, which becomes a 404.
                   if (!catalog->Mute(branch, *until, reason, Now()))
                       return NotFound(res, "No such branch.");
                   log("web: " + a.user + " mutes " + branch + " until " + IsoUtc(*until) + " (" + reason + ")");
                   BackTo(res, branch);
               }));
        s.Post(R"(/branch/(.+)/unmute)", Guard([this](const auto& req, auto& res, const Access& a) {
                   if (!MayChange(req, res, a))
                       return;
                   const std::string branch = req.matches[1];
                   if (!catalog->Unmute(branch, Now()))
                       return NotFound(res, "No such branch.");
                   log("web: " + a.user + " ends the mute of " + branch);
                   BackTo(res, branch);
               }));
        s.Get("/", Guard([this](const auto& req, auto& res, const Access& a) {
                  // The branch list is read from the catalog again on each request.
                  Html(res, FleetPage(catalog->Branches(), config.expect, View(req, res, a)));
              }));
        s.Get(R"(/branch/(.+))", Guard([this](const auto& req, auto& res, const Access& a) {
                  const auto page = BranchPage(*catalog, catalog->Branches(), config.expect, req.matches[1],
                                               View(req, res, a));
                  if (!page)
                      return NotFound(res, "No such branch.");
                  Html(res, *page);
              }));
        s.Get("/api/branches", Guard([this](const auto& req, auto& res, const Access&) {
                  Json(req, res, BranchesJson(*catalog, config.expect, Now()));
              }));
        s.Get(R"(/api/branches/(.+))", Guard([this](const auto& req, auto& res, const Access&) {
                  const std::string name = req.matches[1];
                  // A linear search for the exact name over every branch.
                  for (const auto& b : catalog->Branches())
                      if (b.branch == name)
                          return Json(req, res, BranchJson(b, config.expect, Now()) + "\n");
                  res.status = 404;
                  // The 404 body is written directly rather than through Json, so it is never
                  // compressed.
                  res.set_content("{\"error\": \"no such branch\"}\n", "application/json");
              }));
        s.Get("/api/status", Guard([this](const auto& req, auto& res, const Access&) {
                  Json(req, res, StatusJson(StatusOf(*catalog, config.expect, Now())));
              }));
        s.Get("/metrics", Guard([this](const auto&, auto& res, const Access&) {
                  // Prometheus text exposition format 0.0.4, sent without the gzip step Json does.
                  res.set_content(MetricsText(*catalog, catalog->Branches(), config.expect, Now()),
                                  "text/plain; version=0.0.4; charset=utf-8");
              }));
        // Allowing at most 18 digits keeps the number below the long long limit (about 9.22e18),
        // so stoll cannot overflow.
        s.Get(R"(/download/(\d{1,18}))", Guard([this](const auto& req, auto& res, const Access& a) {
                  if (a.role != Role::Admin) {
                      res.status = 403;
                      return res.set_content("Downloads are for admins.\n", "text/plain; charset=utf-8");
                  }
                  const auto archive = catalog->Archive(std::stoll(req.matches[1]));
                  // Only a Good archive that is not pruned and has a stored path is served.
                  if (!archive || archive->outcome != Outcome::Good || archive->prunedAt || archive->path.empty())
                      return NotFound(res, "No such stored archive.");
                  const std::filesystem::path file = config.storePath / archive->path;
                  std::error_code ec;
                  const auto size = std::filesystem::file_size(file, ec);
                  if (ec)
                      return NotFound(res, "The archive is missing from the store.");
                  log("web: " + a.user + " from " + req.remote_addr + " downloads archive " +
                      std::to_string(archive->id) + " of " + archive->branch);
                  // A plain ASCII filename, plus a UTF-8 filename* with the escaped branch name.
                  // Archive 42 of "Cairo 1" is offered as "Cairo%201-42.r".
                  res.set_header("Content-Disposition", "attachment; filename=\"archive-" +
                                                            std::to_string(archive->id) + ".r\"; filename*=UTF-8''" +
                                                            UrlEscape(archive->branch) + "-" +
                                                            std::to_string(archive->id) + ".r");
                  // The shared_ptr keeps the stream open for as long as the provider lambda, and
                  // any copy of it, exists.
                  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
                  res.set_content_provider(static_cast<std::size_t>(size), "application/octet-stream",
                                           [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                               // Called with an offset and a length. Each call
                                               // reads at most 64 KiB (1 << 16 bytes) and lets the
                                               // library ask again for the rest.
                                               std::vector<char> buf(std::min<std::size_t>(length, 1 << 16));
                                               // clear() resets the eof and fail flags a previous
                                               // read may have left, without which seekg would do
                                               // nothing.
                                               in->clear();
                                               in->seekg(static_cast<std::streamoff>(offset));
                                               in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                                               const auto got = static_cast<std::size_t>(in->gcount());
                                               // Returns false when nothing was read or the sink
                                               // refused the data, which ends the response. A file
                                               // that shrank after its size was taken therefore
                                               // ends early.
                                               return got > 0 && sink.write(buf.data(), got);
                                           });
              }));
    }
};

// Only stores the config and the log. Nothing is opened or bound until Bind.
WebServer::WebServer(const FleetConfig& config, Log log) : impl_(std::make_unique<Impl>())
{
    impl_->config = config;
    impl_->log = std::move(log);
}

WebServer::~WebServer() { Stop(); }

// Order matters here. The TLS files and the key's permissions are checked before the server is
// built. The store directory is created before the catalog is opened inside it, and the catalog
// before the routes that use it. Any failure throws, and then Start must not be called.
void WebServer::Bind()
{
    Impl& m = *impl_;
    const WebConfig& web = m.config.web;
    if (const std::string problem = ListenProblem(web); !problem.empty())
        throw ConfigError(problem);
    const ListenAddress where = *ParseListen(web.listen);
    if (!web.usersFile.empty())
        m.users = WebUsers::Load(web.usersFile);
    if (!web.tlsCert.empty()) {
        for (const auto& f : {web.tlsCert, web.tlsKey})
            if (!std::filesystem::exists(f))
                throw ConfigError("[web] " + f.string() + " does not exist");
        CheckSettingsFilePermissions(web.tlsKey, kKeyOwner);
        auto tls = std::make_unique<httplib::SSLServer>(web.tlsCert.c_str(), web.tlsKey.c_str());
        if (!tls->is_valid())
            throw ConfigError("[web] tls_cert " + web.tlsCert.string() + " and tls_key " + web.tlsKey.string() +
                              " are not a certificate and its key in PEM");
        m.server = std::move(tls);
        m.scheme = "https";
    } else {
        m.server = std::make_unique<httplib::Server>();
    }
    std::filesystem::create_directories(m.config.storePath);
    m.catalog = OpenSqliteCatalog(m.config.storePath / "catalog.sqlite");
    m.Routes();
    m.host = where.host;
    if (where.port == 0) {
        m.port = m.server->bind_to_any_port(where.host);
    } else {
        // bind_to_port gives only a bool, so failure is mapped to -1. The check below then covers
        // both paths.
        m.port = m.server->bind_to_port(where.host, where.port) ? where.port : -1;
    }
    if (m.port <= 0)
        throw std::runtime_error("cannot listen on " + web.listen + " (in use, or not an address of this machine)");
}

// The thread holds a reference to Impl. That is sound because Stop, run at the latest by the
// destructor, joins it first.
void WebServer::Start()
{
    Impl& m = *impl_;
    m.thread = std::thread([&m] { m.server->listen_after_bind(); });
    m.log("serving the page on " + Address() +
          (m.users ? " (users from " + m.config.web.usersFile.string() + ")" : ""));
}

// With no server (Bind never ran) the call stops nothing. After a join the thread is no longer
// joinable, so a second call does nothing more.
void WebServer::Stop()
{
    Impl& m = *impl_;
    if (m.server)
        m.server->stop();
    if (m.thread.joinable())
        m.thread.join();
}

std::string WebServer::Address() const
{
    const Impl& m = *impl_;
    const bool v6 = m.host.find(':') != std::string::npos;
    return m.scheme + "://" + (v6 ? "[" + m.host + "]" : m.host) + ":" + std::to_string(m.port) + "/";
}

} // namespace linkhub::fleet
