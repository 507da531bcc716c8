// Looks at the running agent's window from outside, as another program on
// the desktop would: the tests drive linkhub.exe's window through it.
//
//   window_probe info      the window's client size, styles, captions and whether its tray icon is there
//   window_probe restore   a double click on the tray icon
//   window_probe close     the title bar's close button
//   window_probe minimize  the title bar's minimise button
//   window_probe menu      a release of the right button over the tray icon
//   window_probe popup     the open popup menu's place on the screen (status 5: none is open)
//   window_probe cancel    closes the open popup menu
//   window_probe folder    puts a path with an Arabic folder into the folder box (for a photograph)
//   window_probe trayrect  the tray icon's place on the screen, as the shell gives it (status 5: unknown)
//   window_probe tray      0 when the desktop shell's task bar is there
// Exit status 4: no window of the agent.
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::string Utf8(const std::wstring& w)
{
    if (w.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::string Text(HWND w)
{
    std::wstring t(static_cast<std::size_t>(GetWindowTextLengthW(w)) + 1, L'\0');
    t.resize(static_cast<std::size_t>(GetWindowTextW(w, t.data(), static_cast<int>(t.size()))));
    return Utf8(t);
}

// A control that sits in a host of its own carries the host's id.
HWND Item(HWND parent, int id)
{
    HWND w = GetDlgItem(parent, id);
    HWND inner = w ? GetDlgItem(w, id) : nullptr;
    return inner ? inner : w;
}

bool Rtl(HWND w) { return (GetWindowLongPtrW(w, GWL_EXSTYLE) & WS_EX_LAYOUTRTL) != 0; }

void Child(const char* name, HWND w)
{
    RECT r{};
    GetWindowRect(w, &r);
    std::printf("%s.present=%d\n%s.rtl=%d\n%s.size=%ldx%ld\n", name, w != nullptr, name, Rtl(w), name, r.right - r.left,
                r.bottom - r.top);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "info";
    if (command == "tray")
        return FindWindowW(L"Shell_TrayWnd", nullptr) ? 0 : 1;
    HWND w = FindWindowW(L"TMainW", nullptr);
    if (!w)
        return 4;
    if (command == "restore")
        return PostMessageW(w, WM_APP + 1, 1, WM_LBUTTONDBLCLK) ? 0 : 1;
    if (command == "close")
        return PostMessageW(w, WM_CLOSE, 0, 0) ? 0 : 1;
    if (command == "minimize")
        return PostMessageW(w, WM_SYSCOMMAND, SC_MINIMIZE, 0) ? 0 : 1;
    if (command == "menu")
        return PostMessageW(w, WM_APP + 1, 1, WM_RBUTTONUP) ? 0 : 1;
    if (command == "cancel")
        return PostMessageW(w, WM_CANCELMODE, 0, 0) ? 0 : 1;
    if (command == "folder") {
        const wchar_t path[] = L"C:\\linkhub\\\u0641\u0631\u0639 \u062c\u062f\u0629\\branch01mysql";
        return SendMessageW(Item(GetDlgItem(w, 1), 3), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path)) ? 0 : 1;
    }
    if (command == "trayrect") {
        NOTIFYICONIDENTIFIER id{};
        id.cbSize = sizeof id;
        id.hWnd = w;
        id.uID = 1;
        RECT r{};
        if (FAILED(Shell_NotifyIconGetRect(&id, &r)))
            return 5;
        std::printf("trayrect=%ld,%ld,%ld,%ld\n", r.left, r.top, r.right, r.bottom);
        return 0;
    }
    if (command == "popup") {
        HWND popup = FindWindowW(L"#32768", nullptr);
        if (!popup || !IsWindowVisible(popup))
            return 5;
        // Where it is on the screen (its items belong to the agent's process).
        RECT r{};
        GetWindowRect(popup, &r);
        std::printf("popup=%ld,%ld,%ld,%ld\n", r.left, r.top, r.right, r.bottom);
        return 0;
    }
    if (command != "info")
        return 2;
    RECT client{};
    GetClientRect(w, &client);
    const LONG_PTR style = GetWindowLongPtrW(w, GWL_STYLE);
    const LONG_PTR ex = GetWindowLongPtrW(w, GWL_EXSTYLE);
    std::printf("client=%ldx%ld\n", client.right, client.bottom);
    std::printf("rtl=%d\n", (ex & WS_EX_LAYOUTRTL) != 0);
    std::printf("dialog_frame=%d\n", (ex & WS_EX_DLGMODALFRAME) != 0 && (style & WS_THICKFRAME) == 0);
    std::printf("minimize_box=%d\nmaximize_box=%d\n", (style & WS_MINIMIZEBOX) != 0, (style & WS_MAXIMIZEBOX) != 0);
    std::printf("visible=%d\n", IsWindowVisible(w) != 0);
    std::printf("minimized=%d\n", IsIconic(w) != 0);
    std::printf("caption=%s\n", Text(w).c_str());
    HWND panel = GetDlgItem(w, 1);
    HWND bottom = GetDlgItem(w, 8);
    Child("List", Item(panel, 2));
    Child("edSizeFilter", Item(panel, 3));
    Child("ShellList", Item(panel, 4));
    Child("Memo1", Item(w, 6));
    Child("DBGrid1", Item(w, 7));
    Child("LStatus", GetDlgItem(bottom, 9));
    Child("Progress", GetDlgItem(bottom, 10));
    std::printf("LStatus.text=%s\n", Text(GetDlgItem(bottom, 9)).c_str());
    HWND progress = GetDlgItem(bottom, 10);
    std::printf("Progress.position=%ld\nProgress.max=%ld\n",
                static_cast<long>(SendMessageW(progress, PBM_GETPOS, 0, 0)),
                static_cast<long>(SendMessageW(progress, PBM_GETRANGE, FALSE, 0)));
    // Only the shell knows the icon: a change of nothing to it succeeds only
    // when it is there.
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = w;
    nid.uID = 1;
    std::printf("tray_icon=%d\n", Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE);
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    std::printf("pid=%lu\n", pid);
    std::fflush(stdout);
    return 0;
}
