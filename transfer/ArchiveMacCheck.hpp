#pragma once
// Checks an AES-encrypted ZIP archive's authentication codes while its bytes
// go to the server, so that the archive is read once, by the upload.
//
// Each entry's data is: salt, 2-byte password verifier, encrypted bytes, and
// a 10-byte code, the first 10 bytes of HMAC-SHA1 over the encrypted bytes
// with a key derived (PBKDF2-HMAC-SHA1, 1000 rounds) from the password and
// the salt. An archive altered after it was packed (a bad disk, a copy cut
// short and patched, someone else's file with our name) still opens and
// still has the right verifiers; only the codes tell.
//
// Where the entries lie is taken from the archive's central directory
// (read from the end of the file before the transfer: a few kilobytes, not
// the data); the bytes are then given in order, from the first to the last,
// to Take(), and Finish() says whether every entry's code matched.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace linkhub::transfer {

class ArchiveMacCheck {
public:
    // Reads the central directory of `archive`. A file that has none, an
    // entry that is not AES-encrypted, or entries that overlap or run past the
    // end leave the check failed from the start (Finish() says why).
    ArchiveMacCheck(const std::string& archive, std::string password);
    ~ArchiveMacCheck();
    ArchiveMacCheck(const ArchiveMacCheck&) = delete;
    ArchiveMacCheck& operator=(const ArchiveMacCheck&) = delete;

    // The next `n` bytes of the archive, in order.
    void Take(const char* data, std::size_t n) noexcept;
    // Reads [0, end) of the archive from the file into the check: the bytes
    // a resumed upload does not send again. Throws FileError.
    void TakeFromFile(const std::string& archive, std::int64_t end);
    // True when all the archive's bytes were taken and every entry's
    // verifier and code matched; otherwise `why` says which entry failed.
    bool Finish(std::string& why);

private:
    struct Entry;
    struct State;
    std::unique_ptr<State> s_;
};

// A check on a thread of its own, beside the transfer: HMAC-SHA1 of every
// byte costs about as much CPU as sending it, and in the transfer's read
// path it would halve the upload's speed on a machine with a core to spare.
// Take() copies the bytes into one of kBuffers buffers and returns; when all
// are waiting to be checked it waits for one, so memory stays bounded and a
// slow check slows the transfer rather than falling ever further behind.
class MacCheckBeside {
public:
    static constexpr std::size_t kBuffers = 8;

    // Takes over `check` (which may already hold the bytes a resumed upload
    // does not send again) and starts the thread.
    explicit MacCheckBeside(std::unique_ptr<ArchiveMacCheck> check);
    // Stops the thread; bytes still queued are dropped.
    ~MacCheckBeside();
    MacCheckBeside(const MacCheckBeside&) = delete;
    MacCheckBeside& operator=(const MacCheckBeside&) = delete;

    // The next `n` bytes of the archive, in order (as ArchiveMacCheck::Take).
    void Take(const char* data, std::size_t n) noexcept;
    // Waits until every byte taken is checked, then as ArchiveMacCheck::Finish.
    bool Finish(std::string& why);

private:
    void Run();

    std::unique_ptr<ArchiveMacCheck> check_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<char>> full_;  // in order, waiting for the check
    std::vector<std::vector<char>> free_; // emptied, to be filled again
    std::size_t owned_ = 0;               // buffers made so far (at most kBuffers)
    bool busy_ = false;                   // the thread is checking a buffer
    bool stop_ = false;
    bool failed_ = false; // a buffer could not be had: the check is incomplete
    std::thread thread_;
};

} // namespace linkhub::transfer
