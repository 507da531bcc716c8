#pragma once
// The error types that travel out of stages. A stage catches exactly the kinds
// the run expects (a failed connect, a refused directory) and lets the rest
// reach the front end, which shows them to the operator.
#include <stdexcept>
#include <string>

namespace linkhub {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file could not be opened, read, written or renamed. `code` is the errno
// value (ENOSPC for a full disk) or 0 when there is none.
class FileError : public Error {
public:
    FileError(const std::string& what, int code = 0) : Error(what), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// Text that should hold a decimal integer did not.
class ConvertError : public Error {
public:
    using Error::Error;
};

// Builds "<what>: <path>: <strerror(code)>"; ENOSPC reads "no space left on device".
FileError MakeFileError(const std::string& what, const std::string& path, int code);

} // namespace linkhub
