#pragma once
// The folder view the stages look through: staging and clean-up list the
// directories they work on by pointing it at them.
#include <string>
#include <vector>

namespace linkhub {

class TMainW;

// Points the folder view at `dir` and returns the names it lists. A directory
// that is not there lists nothing (the view then shows it empty).
std::vector<std::string> ListFolder(TMainW& w, const std::string& dir);

} // namespace linkhub
