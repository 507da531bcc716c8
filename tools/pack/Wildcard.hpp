#pragma once
// Pattern expansion for linkhub-pack: the agent starts it without a shell, so
// it expands `*` and `?` in the last path component itself.
#include <stdexcept>
#include <string>
#include <vector>

namespace linkhub::pack {

struct InputFile {
    std::string path; // as found (directory part of the pattern + name)
    std::string name; // stored in the archive under this base name
};

class PackError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `*` matches any run of characters, `?` one character (a whole UTF-8
// sequence); everything else, `[` and `\` included, stands for itself, A-Z
// and a-z alike (the match ignores ASCII case).
bool WildcardMatch(const std::string& pattern, const std::string& name);

// Where the directory part of a path ends: the last "/", on Windows the last
// "/" or "\\" (both separate there; on Linux a "\\" is part of a name).
// npos when the path is a bare name.
std::size_t LastSeparator(const std::string& path);

// Every regular file that a pattern names, in byte order of the names per
// pattern, each file once. A wildcard does not match a leading "." (hidden and
// temporary files stay out unless the pattern itself starts with "."). The
// file at `exclude` (the archive being written) is never an input.
// A wildcard never matches a symbolic link (a dangling one neither). A link
// named without a wildcard is never followed, and a file that cannot be opened
// for reading is not taken: each is left out with a message in `refused` (when
// given), and counts as matched.
// Throws PackError when a pattern matches no file, a directory cannot be read,
// or two different files would be stored under the same name.
std::vector<InputFile> ExpandPatterns(const std::vector<std::string>& patterns, const std::string& exclude,
                                      std::vector<std::string>* refused = nullptr);

} // namespace linkhub::pack
