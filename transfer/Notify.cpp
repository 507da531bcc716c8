#include "transfer/Notify.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace linkhub::transfer {

namespace {

std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

} // namespace

std::string UrlOrigin(const std::string& url)
{
    // libcurl's own parser decides where the authority ends, as the request
    // itself will: a password holding "/", "?" or "#" unencoded ends it early,
    // and cutting the text by hand then shows the password as a host.
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return "(not a URL)";
    auto part = [&](CURLUPart which) {
        char* text = nullptr;
        std::string out;
        if (curl_url_get(u.get(), which, &text, 0) == CURLUE_OK && text)
            out = text;
        curl_free(text);
        return out;
    };
    const std::string scheme = part(CURLUPART_SCHEME);
    const std::string host = part(CURLUPART_HOST);
    const std::string port = part(CURLUPART_PORT);
    if (scheme.empty() || host.empty())
        return "(not a URL)";
    // Each "@" the parser did not take as the end of user:password@ may be
    // one inside a password whose "/", "?" or "#" ended the authority before
    // it: then what reads as host and port is the user and part of the
    // password. Such a URL shows no host at all.
    const bool userInfo = !part(CURLUPART_USER).empty() || !part(CURLUPART_PASSWORD).empty();
    const auto ats = static_cast<std::size_t>(std::count(url.begin(), url.end(), '@'));
    if (ats > (userInfo ? 1u : 0u))
        return scheme + "://(host not shown: the URL holds an \"@\" outside its user part)";
    return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

std::string Notify(const std::string& url, bool post, const std::string& body, int timeoutSeconds)
{
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return "cannot start an HTTP request";
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeoutSeconds));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "linkhub");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
    if (post) {
        headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK)
        return curl_easy_strerror(rc);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400)
        return "the server answered " + std::to_string(status);
    return {};
}

} // namespace linkhub::transfer
