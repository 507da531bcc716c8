#include "cycle/ListFolder.hpp"

#include "platform/Error.hpp"
#include "platform/FileOps.hpp"
#include "shell/TMainW.hpp"

namespace linkhub {

namespace {

// Blanks and control characters off both ends, as the folder view's names were trimmed.
std::string Trim(const std::string& s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
        --e;
    return s.substr(b, e - b);
}

} // namespace

std::vector<std::string> ListFolder(TMainW& w, const std::string& dir)
{
    w.edSizeFilter.SetText(Trim(dir));
    std::string folder = Trim(w.edSizeFilter.text);
    if (!folder.empty() && folder.back() != '/')
        folder += "/";
    std::vector<std::string> names;
    if (!folder.empty() && IsDirectory(folder)) {
        // Moving the view lets the window handle its pending events once.
        w.ui().ProcessMessages();
        try {
            names = ListDirectory(folder);
        } catch (const FileError& e) {
            w.Memo1.Add(e.what());
        }
    }
    w.ShellList.folder = folder;
    w.ShellList.items = names;
    if (w.ShellList.changed)
        w.ShellList.changed();
    return names;
}

} // namespace linkhub
