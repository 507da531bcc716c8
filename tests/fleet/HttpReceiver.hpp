#pragma once
// tests/servers/httpd.py on a loopback port, for the tests of what the fleet
// sends: every request it got, in order. Stopped with the object.
#include "support/TestSupport.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace linkhub::test {

class HttpReceiver {
public:
    // Filled from the JSON keys method, path and body of each recorded line.
    struct Request {
        std::string method, path, body;
    };

    HttpReceiver()
    {
        const std::string script = (SourceDir() / "tests" / "servers" / "httpd.py").string();
        const std::string out = (dir_ / "requests").string();
        // Both the child and the parent call setpgid, so the group exists whichever runs first,
        // and kill(-pid_) reaches the script and anything it starts.
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::setpgid(0, 0);
            // stdout goes to the requests file, stdin and stderr to /dev/null. If execl fails,
            // _exit(127) ends the child without running the parent's destructors.
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0)
                ::dup2(fd, 1);
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 2);
            }
            ::execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(dir_ / "requests");
            std::string first;
            // The port counts only if a newline followed it: a half-written line ends at EOF, and
            // the loop retries every 20 ms for up to 30 s.
            if (in && std::getline(in, first) && !in.eof()) {
                port_ = std::stoi(first);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A constructor that throws gets no destructor call, so the child is stopped here.
        Stop();
        throw std::runtime_error("httpd.py did not start");
    }
    ~HttpReceiver() { Stop(); }
    HttpReceiver(const HttpReceiver&) = delete;
    HttpReceiver& operator=(const HttpReceiver&) = delete;

    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // The requests since the last call. The receiver writes each one down
    // before it answers, so every call that returned is here.
    std::vector<Request> Take()
    {
        std::ifstream in(dir_ / "requests");
        std::vector<Request> all;
        std::string line;
        std::getline(in, line); // the port
        while (std::getline(in, line)) {
            const auto j = nlohmann::json::parse(line);
            all.push_back({j["method"], j["path"], j["body"]});
        }
        // min guards against a file with fewer lines than seen_. Example: seen_ 2 and 5 requests
        // returns the last 3 and sets seen_ to 5.
        std::vector<Request> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())), all.end());
        seen_ = all.size();
        return fresh;
    }

private:
    void Stop()
    {
        // pid_ ≤ 0 means never started or already stopped, so repeated calls do nothing.
        if (pid_ <= 0)
            return;
        ::kill(-pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::size_t seen_ = 0;
};

} // namespace linkhub::test
