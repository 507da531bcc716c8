// The log names a monitoring URL by its origin only: whatever the URL's user
// part holds, its password never reaches the log.
#include "transfer/Notify.hpp"

#include <gtest/gtest.h>

namespace linkhub::transfer {
namespace {

TEST(NotifyUrl, TheOriginNeverShowsThePasswordWhateverItHolds)
{
    struct Row {
        const char* url;
        const char* origin;
    };
    const Row rows[] = {
        {"https://user:S3cr3tKey@hc.example.net:8443/ping/abc?key=S3cr3tKey", "https://hc.example.net:8443"},
        {"http://127.0.0.1:8080/fail", "http://127.0.0.1:8080"},
        {"http://[::1]:9/x", "http://[::1]:9"},
        {"https://hc.example.net/ping#S3cr3tKey", "https://hc.example.net"},
        // Unencoded "/", "?" or "#" in the password ends the authority there,
        // for libcurl as for any parser: the URL has no valid port.
        {"http://user:S3cr3t/Key@hc.example.net/ping", "(not a URL)"},
        {"http://user:S3cr3t?Key@hc.example.net/ping", "(not a URL)"},
        {"http://user:S3cr3t#Key@hc.example.net/ping", "(not a URL)"},
        // ... unless what precedes it reads as a port: host "user", port "4711".
        {"http://user:4711/S3cr3tKey@hc.example.net/ping",
         "http://(host not shown: the URL holds an \"@\" outside its user part)"},
        {"http://user:4711#S3cr3tKey@hc.example.net/ping",
         "http://(host not shown: the URL holds an \"@\" outside its user part)"},
        {"not a URL with S3cr3tKey", "(not a URL)"},
    };
    for (const Row& r : rows) {
        const std::string origin = UrlOrigin(r.url);
        EXPECT_EQ(origin, r.origin) << r.url;
        EXPECT_EQ(origin.find("S3cr3t"), std::string::npos) << r.url;
        EXPECT_EQ(origin.find("4711"), std::string::npos) << r.url;
    }
}

} // namespace
} // namespace linkhub::transfer
