#pragma once
// The window as it was designed, for both windows (Qt and Win32): the
// components' places, the folder listing's columns and the tray menu's order.
// A face turns these into its toolkit's controls; it invents no place of its own.
#include "shell/TMainW.hpp"

#include <cstddef>
#include <iterator>

namespace linkhub {

// The client area, in design pixels (96 dpi).
inline constexpr int kWindowWidth = 570;
inline constexpr int kWindowHeight = 484;
// The window's font height in pixels ("MS Sans Serif" at -11 as designed; a
// face picks a font that has Arabic).
inline constexpr int kFontPixels = 11;
// Keeps the status line's first letter clear of its panel's edge.
inline constexpr int kStatusIndent = 6;

enum class Control { Panel1, List, edSizeFilter, ShellList, Memo2, Memo1, DBGrid1, JfPanel14, LStatus, Progress };

struct Place {
    Control control;
    int x, y, width, height; // within the parent: Panel1, JfPanel14 or the window
};

// The designer's absolute places; Memo2 sits almost wholly outside Panel1.
inline constexpr Place kPlaces[] = {
    {Control::Panel1, 0, 0, 570, 261},        {Control::List, 5, 5, 265, 251},
    {Control::edSizeFilter, 276, 6, 286, 21}, {Control::ShellList, 275, 32, 254, 227},
    {Control::Memo2, 560, 48, 178, 115},      {Control::Memo1, 0, 261, 273, 180},
    {Control::DBGrid1, 273, 261, 297, 180},   {Control::JfPanel14, 0, 441, 570, 43},
    {Control::LStatus, 0, 2, 570, 23},        {Control::Progress, 0, 25, 570, 18},
};

constexpr bool PlacesInControlOrder()
{
    for (std::size_t i = 0; i < std::size(kPlaces); ++i)
        if (static_cast<std::size_t>(kPlaces[i].control) != i)
            return false;
    return true;
}
static_assert(PlacesInControlOrder(), "kPlaces is indexed by Control");

constexpr const Place& PlaceOf(Control c) { return kPlaces[static_cast<std::size_t>(c)]; }

// The folder listing's columns (ShellList); sizes and types read from the right.
struct Column {
    const char* caption;
    int width;
    bool alignRight;
};
inline constexpr Column kShellListColumns[] = {
    {"Name", 180, false},         {"Size", 150, true},           {"Type", 96, true},
    {"Date Modified", 80, false}, {"Date Modified", 120, false},
};

// PopupMenu1, in the designed order: each item and what choosing it does
// (separators do nothing). The default item is drawn bold. "Back up now" came
// later; it sits beside "Show", and the designed items keep their order.
struct MenuPlace {
    MenuItem TMainW::*item;
    void (TMainW::*handler)();
};
inline constexpr MenuPlace kPopupMenu1[] = {
    {&TMainW::TesseraAccountingSystem1, &TMainW::TesseraAccountingSystem1Click},
    {&TMainW::N1, nullptr},
    {&TMainW::Show1, &TMainW::Show1Click},
    {&TMainW::BackupNow1, &TMainW::BackupNow1Click},
    {&TMainW::N2, nullptr},
    {&TMainW::Exit1, &TMainW::Exit1Click},
};

} // namespace linkhub
