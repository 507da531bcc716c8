// The list view macros below pick their UTF-16 forms.
#ifndef UNICODE
#define UNICODE
#endif
#include "shell/win32/Win32Agent.hpp"

#include "platform/WinText.hpp"

#include <commctrl.h>

#include <cstdio>

namespace linkhub::win {

namespace {

std::wstring Crlf(const std::vector<std::string>& lines)
{
    std::wstring text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i)
            text += L"\r\n";
        text += Wide(lines[i]);
    }
    return text;
}

void AppendLine(HWND edit, const std::string& line)
{
    const int length = GetWindowTextLengthW(edit);
    const std::wstring text = (length > 0 ? L"\r\n" : L"") + Wide(line);
    SendMessageW(edit, EM_SETSEL, static_cast<WPARAM>(length), static_cast<LPARAM>(length));
    SendMessageW(edit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
    // The caret at the end scrolls the box sideways: a log is read from the left.
    SendMessageW(edit, WM_HSCROLL, SB_LEFT, 0);
}

} // namespace

namespace {

std::wstring WindowText(HWND hwnd)
{
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
    return text;
}

} // namespace

// What the host asks of the Windows face.
class Win32View final : public AgentView {
public:
    explicit Win32View(Win32Agent& agent) : agent_(agent) {}

    bool HasSystemTray() override { return HaveDesktopTray(); }

    void ProcessMessages() override
    {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                // The request to end belongs to the message loop, which runs after the tick.
                PostQuitMessage(static_cast<int>(msg.wParam));
                return;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    void SetCaption(const std::string& caption) override
    {
        SetWindowTextW(agent_.window().hwnd(), Wide(caption).c_str());
    }

    void ShowWindow() override
    {
        HWND w = agent_.window().hwnd();
        ::ShowWindow(w, IsIconic(w) ? SW_RESTORE : SW_SHOW);
        SetForegroundWindow(w);
    }

    void HideWindow() override { ::ShowWindow(agent_.window().hwnd(), SW_HIDE); }

    void Quit() override { PostQuitMessage(0); }

    void ShowMessage(const std::string& text) override
    {
        HWND w = agent_.window().hwnd();
        HWND owner = IsWindowVisible(w) ? w : nullptr;
        MessageBoxW(owner, Wide(text).c_str(), WindowText(w).c_str(), MB_OK | MB_ICONINFORMATION);
    }

    void ShowError(const std::string& text) override
    {
        HWND w = agent_.window().hwnd();
        HWND owner = IsWindowVisible(w) ? w : nullptr;
        MessageBoxW(owner, Wide(text).c_str(), WindowText(w).c_str(), MB_OK | MB_ICONERROR);
    }

    void ShowRefusal(const std::string& text) override
    {
        // Nothing was shown yet: whoever started this copy reads why it ends.
        std::fprintf(stderr, "linkhub: %s\n", text.c_str());
        std::fflush(stderr);
    }

    void AppendLine(TextBox box, const std::string& line) override
    {
        HWND control = agent_.window().Box(box);
        if (box == TextBox::List)
            SendMessageW(control, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(line).c_str()));
        else
            linkhub::win::AppendLine(control, line);
    }

    void ReplaceLines(TextBox box, const std::vector<std::string>& lines) override
    {
        HWND control = agent_.window().Box(box);
        if (box == TextBox::List) {
            SendMessageW(control, LB_RESETCONTENT, 0, 0);
            for (const auto& l : lines)
                SendMessageW(control, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(l).c_str()));
            return;
        }
        SetWindowTextW(control, Crlf(lines).c_str());
        // The newest line stays in view.
        const int length = GetWindowTextLengthW(control);
        SendMessageW(control, EM_SETSEL, static_cast<WPARAM>(length), static_cast<LPARAM>(length));
        SendMessageW(control, EM_SCROLLCARET, 0, 0);
        SendMessageW(control, WM_HSCROLL, SB_LEFT, 0);
    }

    void ShowStatus(const std::string& caption, bool visible) override
    {
        SetWindowTextW(agent_.window().LStatus, Wide(caption).c_str());
        ::ShowWindow(agent_.window().LStatus, visible ? SW_SHOWNA : SW_HIDE);
    }

    void ShowProgress(int min, int max, int position) override
    {
        SendMessageW(agent_.window().Progress, PBM_SETRANGE32, static_cast<WPARAM>(min), max);
        SendMessageW(agent_.window().Progress, PBM_SETPOS, static_cast<WPARAM>(position), 0);
    }

    void ShowFolderPath(const std::string& path) override
    {
        SetWindowTextW(agent_.window().edSizeFilter, Wide(path).c_str());
    }

    void ShowFolderRows(const std::vector<FolderRow>& rows) override
    {
        HWND list = agent_.window().ShellList;
        ListView_DeleteAllItems(list);
        int at = 0;
        for (const FolderRow& row : rows) {
            std::wstring name = Wide(row.name);
            LVITEMW item{};
            item.mask = LVIF_TEXT;
            item.iItem = at;
            item.pszText = name.data();
            const int inserted = ListView_InsertItem(list, &item);
            ++at;
            if (inserted < 0)
                continue;
            const std::string* texts[] = {&row.size, &row.type, &row.modified, &row.modified};
            for (int c = 0; c < 4; ++c) {
                std::wstring text = Wide(*texts[c]);
                ListView_SetItemText(list, inserted, c + 1, text.data());
            }
        }
    }

    void ShowGrid(const std::vector<std::string>& columns, const std::vector<std::vector<std::string>>& rows) override
    {
        HWND grid = agent_.window().DBGrid1;
        ListView_DeleteAllItems(grid);
        while (ListView_DeleteColumn(grid, 0)) {
        }
        for (std::size_t c = 0; c < columns.size(); ++c) {
            std::wstring caption = Wide(columns[c]);
            LVCOLUMNW col{};
            col.mask = LVCF_TEXT | LVCF_WIDTH;
            col.cx = agent_.window().S(64);
            col.pszText = caption.data();
            ListView_InsertColumn(grid, static_cast<int>(c), &col);
        }
        for (std::size_t r = 0; r < rows.size(); ++r) {
            LVITEMW item{};
            item.mask = LVIF_TEXT;
            item.iItem = static_cast<int>(r);
            std::wstring first = rows[r].empty() ? std::wstring() : Wide(rows[r][0]);
            item.pszText = first.data();
            const int at = ListView_InsertItem(grid, &item);
            for (std::size_t c = 1; at >= 0 && c < rows[r].size() && c < columns.size(); ++c) {
                std::wstring cell = Wide(rows[r][c]);
                ListView_SetItemText(grid, at, static_cast<int>(c), cell.data());
            }
        }
    }

    void ShowTray(bool visible, TrayPicture picture, const std::string& tooltip) override
    {
        agent_.window().ShowTray(visible, picture, Wide(tooltip));
    }

    void StartTimer(int ms) override
    {
        SetTimer(agent_.window().hwnd(), MainWindow::kTimer1, static_cast<UINT>(ms), nullptr);
    }

    void StopTimer() override { KillTimer(agent_.window().hwnd(), MainWindow::kTimer1); }

    void SetMenu(const std::vector<MenuEntry>& items) override
    {
        HMENU menu = agent_.window().PopupMenu1;
        while (GetMenuItemCount(menu) > 0)
            DeleteMenu(menu, 0, MF_BYPOSITION);
        for (std::size_t i = 0; i < items.size(); ++i) {
            const MenuEntry& e = items[i];
            const UINT id = MainWindow::kFirstMenuCommand + static_cast<UINT>(i);
            if (e.separator) {
                AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
                continue;
            }
            AppendMenuW(menu, MF_STRING | (e.enabled ? MF_ENABLED : MF_GRAYED), id, Wide(e.caption).c_str());
            if (e.isDefault)
                SetMenuDefaultItem(menu, id, FALSE);
        }
        agent_.window().SetMenuItems(items.size());
    }

    void EnableMenuItem(std::size_t index, bool enabled) override
    {
        ::EnableMenuItem(agent_.window().PopupMenu1, MainWindow::kFirstMenuCommand + static_cast<UINT>(index),
                         MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
    }

private:
    Win32Agent& agent_;
};

Win32Agent::Win32Agent(const Options& options) : view_(std::make_unique<Win32View>(*this))
{
    // The window first: its messages take the default path until the host is there.
    window_ = std::make_unique<MainWindow>(*this);
    host_ = std::make_unique<AgentHost>(options, *view_);
}

Win32Agent::~Win32Agent()
{
    host_.reset();
    window_.reset();
}

bool Win32Agent::Start() { return host_->StartUp() != AgentHost::Start::Refused; }

} // namespace linkhub::win
