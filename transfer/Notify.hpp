#pragma once
// Pings of a monitoring service at the start and end of a run (the
// start/success/fail convention of hosted check services).
#include <string>

namespace linkhub::transfer {

// GET `url`, or POST `body` as JSON when `post`; certificates are verified.
// Returns empty when the server answered 2xx/3xx, otherwise why not (without
// the URL's path or query, which often carry the check's key).
std::string Notify(const std::string& url, bool post, const std::string& body, int timeoutSeconds);

// scheme://host[:port] of `url`, for log lines.
std::string UrlOrigin(const std::string& url);

} // namespace linkhub::transfer
