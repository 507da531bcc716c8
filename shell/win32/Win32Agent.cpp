// The list view macros below pick their UTF-16 forms.
#ifndef UNICODE
#define UNICODE
#endif
#include "shell/win32/Win32Agent.hpp"

#include "platform/WinText.hpp"
#include "shell/LogFile.hpp"
#include "shell/win32/TrayImages.hpp"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <exception>

namespace linkhub::win {

namespace {

constexpr wchar_t kWindowClass[] = L"TMainW";
constexpr wchar_t kPanelClass[] = L"TLinkhubPanel";
constexpr wchar_t kHostClass[] = L"TLinkhubLtrHost";
constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kHideMinimised = WM_APP + 2;
constexpr UINT kTrayId = 1;
constexpr UINT_PTR kTimer1 = 1;
constexpr UINT kFirstMenuCommand = 100;
// Panels keep their look in the window's user data.
constexpr LONG_PTR kPanelWhiteLowered = 1;
constexpr LONG_PTR kPanelRaised = 2;
// Lines a text box may hold beyond its (bounded) model before it is rebuilt
// from the model: the activity log keeps its last 10,000 lines on screen too.
constexpr int kMemoSlack = 1000;

// A panel: a plain area with a one-pixel bevel, lowered (white, Panel1) or
// raised (face colour, JfPanel14).
LRESULT CALLBACK PanelProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_ERASEBKGND: {
        RECT r;
        GetClientRect(hwnd, &r);
        const bool white = GetWindowLongPtrW(hwnd, GWLP_USERDATA) == kPanelWhiteLowered;
        FillRect(reinterpret_cast<HDC>(wp), &r, GetSysColorBrush(white ? COLOR_WINDOW : COLOR_BTNFACE));
        return 1;
    }
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        RECT r;
        GetClientRect(hwnd, &r);
        const bool lowered = GetWindowLongPtrW(hwnd, GWLP_USERDATA) == kPanelWhiteLowered;
        DrawEdge(dc, &r, lowered ? BDR_SUNKENINNER : BDR_RAISEDINNER, BF_RECT);
        EndPaint(hwnd, &ps);
        return 0;
    }
    default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

HICON MakeIcon(int index, int level)
{
    const auto pixels = TrayImagePixels(index, level);
    BITMAPV5HEADER h{};
    h.bV5Size = sizeof h;
    h.bV5Width = kTrayImageSize;
    h.bV5Height = -kTrayImageSize; // top-down rows, as the pixels come
    h.bV5Planes = 1;
    h.bV5BitCount = 32;
    h.bV5Compression = BI_BITFIELDS;
    h.bV5RedMask = 0x00ff0000;
    h.bV5GreenMask = 0x0000ff00;
    h.bV5BlueMask = 0x000000ff;
    h.bV5AlphaMask = 0xff000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (!color)
        return nullptr;
    std::memcpy(bits, pixels.data(), pixels.size() * sizeof pixels[0]);
    // The alpha channel decides; the mask only has to be there.
    HBITMAP mask = CreateBitmap(kTrayImageSize, kTrayImageSize, 1, 1, nullptr);
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = color;
    info.hbmMask = mask;
    HICON icon = CreateIconIndirect(&info);
    DeleteObject(mask);
    DeleteObject(color);
    return icon;
}

// A call of user32 that older Windows lacks, or null.
template <class Fn>
Fn User32(const char* name)
{
    // Through the generic function pointer type: FARPROC's own signature is
    // not the call's.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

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

UINT DpiOf(HWND hwnd)
{
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    static const auto getDpi = User32<GetDpiForWindowFn>("GetDpiForWindow");
    if (getDpi && hwnd)
        if (const UINT dpi = getDpi(hwnd))
            return dpi;
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
// The window and its panels pass no layout down: each child says its own.
// The controls that show Latin text read left to right; each sits alone in an
// unmirrored host of its own size, since a control with borders and scroll
// bars straight inside a mirrored parent is drawn half outside itself.
constexpr DWORD kExStyle = WS_EX_DLGMODALFRAME | WS_EX_LAYOUTRTL | WS_EX_NOINHERITLAYOUT;
constexpr DWORD kRtl = WS_EX_LAYOUTRTL;

// The outer size of the window for the designed client area at `dpi`.
RECT WindowRectFor(int width, int height, UINT dpi)
{
    RECT r{0, 0, width, height};
    using AdjustForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    static const auto adjust = User32<AdjustForDpiFn>("AdjustWindowRectExForDpi");
    if (!adjust || !adjust(&r, kStyle, FALSE, kExStyle, dpi))
        AdjustWindowRectEx(&r, kStyle, FALSE, kExStyle);
    return r;
}

} // namespace

bool HaveDesktopTray()
{
    return FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr;
}

void BecomeDpiAware()
{
    using SetContextFn = BOOL(WINAPI*)(HANDLE);
    const auto setContext = User32<SetContextFn>("SetProcessDpiAwarenessContext");
    // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2, then the first per-monitor form.
    if (setContext && (setContext(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4))) ||
                       setContext(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-3)))))
        return;
    SetProcessDPIAware();
}

bool Win32FrontEnd::HasSystemTray()
{
    return HaveDesktopTray();
}

void Win32FrontEnd::ShowMessage(const std::string& text)
{
    HWND owner = IsWindowVisible(agent_.hwnd_) ? agent_.hwnd_ : nullptr;
    MessageBoxW(owner, Wide(text).c_str(), Wide(agent_.core_->Caption).c_str(), MB_OK | MB_ICONINFORMATION);
}

void Win32FrontEnd::ProcessMessages()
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

void Win32FrontEnd::ShowMainWindow()
{
    HWND w = agent_.hwnd_;
    ShowWindow(w, IsIconic(w) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(w);
}

void Win32FrontEnd::HideMainWindow()
{
    ShowWindow(agent_.hwnd_, SW_HIDE);
}

void Win32FrontEnd::Terminate()
{
    agent_.terminated_ = true;
    KillTimer(agent_.hwnd_, kTimer1);
    agent_.RemoveTrayIcon();
    ShowWindow(agent_.hwnd_, SW_HIDE);
    PostQuitMessage(0);
}

Win32Agent::Win32Agent(const Options& options)
    : clock_(options.timeScale), ui_(*this)
{
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_LISTVIEW_CLASSES | ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    HINSTANCE instance = GetModuleHandleW(nullptr);

    for (int i = 0; i < 3; ++i)
        ImageList1.push_back(MakeIcon(i, 0));
    warningImage_ = MakeIcon(2, 1);
    failureImage_ = MakeIcon(2, 2);

    auto registerClass = [instance](WNDPROC proc, const wchar_t* name, HBRUSH background, HICON icon) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = proc;
        wc.hInstance = instance;
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.hbrBackground = background;
        wc.lpszClassName = name;
        wc.hIcon = icon;
        wc.hIconSm = icon;
        RegisterClassExW(&wc);
    };
    registerClass(WindowProc, kWindowClass, GetSysColorBrush(COLOR_BTNFACE), ImageList1[2]);
    registerClass(PanelProc, kPanelClass, nullptr, nullptr);
    registerClass(DefWindowProcW, kHostClass, nullptr, nullptr);

    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    core_ = std::make_unique<TMainW>(options.home, Config{}, clock_, ui_);
    PrepareCore(*core_, options);

    // Created hidden; start-up decides whether it is ever shown.
    hwnd_ = CreateWindowExW(kExStyle, kWindowClass, L"", kStyle, CW_USEDEFAULT, CW_USEDEFAULT, 570, 484, nullptr,
                            nullptr, instance, this);
    dpi_ = DpiOf(hwnd_);
    const RECT outer = WindowRectFor(S(570), S(484), dpi_);
    const int width = outer.right - outer.left, height = outer.bottom - outer.top;
    // Centred on the primary screen's work area; a screen too small for it
    // still shows its title bar.
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &mi);
    const RECT& work = mi.rcWork;
    SetWindowPos(hwnd_, nullptr, std::max(work.left, work.left + (work.right - work.left - width) / 2),
                 std::max(work.top, work.top + (work.bottom - work.top - height) / 2), width, height,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    CreateControls();
    Layout();

    PopupMenu1 = CreatePopupMenu();
    Bind();
}

Win32Agent::~Win32Agent()
{
    for (const auto& undo : unbind_)
        undo();
    if (hwnd_) {
        KillTimer(hwnd_, kTimer1);
        RemoveTrayIcon();
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
    }
    if (PopupMenu1)
        DestroyMenu(PopupMenu1);
    if (font_)
        DeleteObject(font_);
    for (HICON i : ImageList1)
        DestroyIcon(i);
    DestroyIcon(warningImage_);
    DestroyIcon(failureImage_);
}

void Win32Agent::CreateControls()
{
    HINSTANCE instance = GetModuleHandleW(nullptr);
    auto child = [instance](HWND parent, DWORD ex, const wchar_t* cls, DWORD style, int id) {
        return CreateWindowExW(ex, cls, L"", WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, parent,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
    };
    Panel1 = child(hwnd_, kRtl | WS_EX_NOINHERITLAYOUT, kPanelClass, WS_CLIPCHILDREN, 1);
    SetWindowLongPtrW(Panel1, GWLP_USERDATA, kPanelWhiteLowered);
    // A left-to-right control in its host; both carry the control's id.
    auto ltr = [&child](HWND parent, const wchar_t* cls, DWORD style, int id) {
        HWND host = child(parent, 0, kHostClass, WS_CLIPCHILDREN, id);
        return child(host, WS_EX_CLIENTEDGE, cls, style, id);
    };
    List = ltr(Panel1, L"LISTBOX", WS_VSCROLL | WS_HSCROLL | LBS_NOINTEGRALHEIGHT | LBS_NOSEL, 2);
    edSizeFilter = child(Panel1, kRtl | WS_EX_CLIENTEDGE, L"EDIT", ES_READONLY | ES_AUTOHSCROLL, 3);
    ShellList = child(Panel1, kRtl | WS_EX_CLIENTEDGE, WC_LISTVIEWW, LVS_REPORT | LVS_SHOWSELALWAYS, 4);
    ListView_SetExtendedListViewStyle(ShellList, LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT);
    struct Column {
        const wchar_t* caption;
        int width;
        int format;
    };
    const Column columns[] = {{L"Name", 180, LVCFMT_LEFT},
                              {L"Size", 150, LVCFMT_RIGHT},
                              {L"Type", 96, LVCFMT_RIGHT},
                              {L"Date Modified", 80, LVCFMT_LEFT},
                              {L"Date Modified", 120, LVCFMT_LEFT}};
    for (int c = 0; c < 5; ++c) {
        LVCOLUMNW col{};
        col.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
        col.fmt = columns[c].format;
        col.cx = S(columns[c].width);
        col.pszText = const_cast<wchar_t*>(columns[c].caption);
        ListView_InsertColumn(ShellList, c, &col);
    }
    // The text boxes and the list show Latin text: left to right.
    const DWORD memo = ES_MULTILINE | ES_READONLY | ES_AUTOHSCROLL | ES_AUTOVSCROLL | WS_HSCROLL | WS_VSCROLL;
    Memo2 = ltr(Panel1, L"EDIT", memo, 5);
    Memo1 = ltr(hwnd_, L"EDIT", memo, 6);
    // The activity log may hold more than an edit box's default 32K characters.
    SendMessageW(Memo1, EM_SETLIMITTEXT, 0, 0);
    SendMessageW(Memo2, EM_SETLIMITTEXT, 0, 0);
    DBGrid1 = child(hwnd_, kRtl | WS_EX_CLIENTEDGE, WC_LISTVIEWW, LVS_REPORT | LVS_SHOWSELALWAYS, 7);
    ListView_SetExtendedListViewStyle(DBGrid1, LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    JfPanel14 = child(hwnd_, kRtl | WS_EX_NOINHERITLAYOUT, kPanelClass, WS_CLIPCHILDREN, 8);
    SetWindowLongPtrW(JfPanel14, GWLP_USERDATA, kPanelRaised);
    // The countdown is Arabic: it reads right to left.
    LStatus = child(JfPanel14, kRtl | WS_EX_RTLREADING, L"STATIC", SS_LEFT | SS_NOPREFIX | SS_CENTERIMAGE, 9);
    Progress = child(JfPanel14, kRtl, PROGRESS_CLASSW, PBS_SMOOTH, 10);
    SendMessageW(Progress, PBM_SETRANGE32, 0, 100);
    SendMessageW(Progress, PBM_SETPOS, 0, 0);
}

void Win32Agent::Layout()
{
    // The designer's absolute places; Memo2 sits almost wholly outside Panel1.
    struct Place {
        HWND control;
        int x, y, width, height;
    };
    const Place places[] = {
        {Panel1, 0, 0, 570, 261},       {List, 5, 5, 265, 251},          {edSizeFilter, 276, 6, 286, 21},
        {ShellList, 275, 32, 254, 227}, {Memo2, 560, 48, 178, 115},      {Memo1, 0, 261, 273, 180},
        {DBGrid1, 273, 261, 297, 180},  {JfPanel14, 0, 441, 570, 43},    {LStatus, 6, 2, 564, 23},
        {Progress, 0, 25, 570, 18},
    };
    for (const Place& p : places) {
        HWND parent = GetParent(p.control);
        if (GetParent(parent) && GetDlgCtrlID(parent) == GetDlgCtrlID(p.control)) {
            // In its left-to-right host: the host takes the place, the control fills it.
            MoveWindow(parent, S(p.x), S(p.y), S(p.width), S(p.height), TRUE);
            MoveWindow(p.control, 0, 0, S(p.width), S(p.height), TRUE);
        } else {
            MoveWindow(p.control, S(p.x), S(p.y), S(p.width), S(p.height), TRUE);
        }
    }

    // "MS Sans Serif" has no Arabic; Tahoma is its successor and has.
    HFONT font = CreateFontW(-S(11), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
    for (HWND c : {List, edSizeFilter, ShellList, Memo2, Memo1, DBGrid1, LStatus})
        SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    if (font_)
        DeleteObject(font_);
    font_ = font;
}

void Win32Agent::Bind()
{
    TMainW& w = *core_;
    SetWindowTextW(hwnd_, Wide(w.Caption).c_str());

    // Text boxes: appends go straight through; anything else (clear, load)
    // rebuilds the box from the model.
    auto memo = [this](TextLines& model, HWND view, bool& added) {
        model.onAdd = [view, &model, &added](const std::string& line) {
            AppendLine(view, line);
            added = true;
            if (SendMessageW(view, EM_GETLINECOUNT, 0, 0) > static_cast<LRESULT>(model.Count()) + kMemoSlack)
                added = false; // the bounded model dropped old lines: rebuild
        };
        model.changed = [view, &model, &added] {
            if (added) {
                added = false;
                return;
            }
            SetWindowTextW(view, Crlf(model.Lines()).c_str());
            // The newest line stays in view.
            const int length = GetWindowTextLengthW(view);
            SendMessageW(view, EM_SETSEL, static_cast<WPARAM>(length), static_cast<LPARAM>(length));
            SendMessageW(view, EM_SCROLLCARET, 0, 0);
            SendMessageW(view, WM_HSCROLL, SB_LEFT, 0);
        };
        SetWindowTextW(view, Crlf(model.Lines()).c_str());
        unbind_.push_back([&model] {
            model.onAdd = nullptr;
            model.changed = nullptr;
        });
    };
    memo(w.Memo1, Memo1, memo1Added_);
    w.Memo1.onAdd = [this, shown = w.Memo1.onAdd](const std::string& line) {
        shown(line);
        if (core_->logFile)
            core_->logFile->Append(line, clock_.NowSeconds());
    };
    memo(w.Memo2, Memo2, memo2Added_);

    w.List.onAdd = [this](const std::string& line) {
        SendMessageW(List, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(line).c_str()));
        listAdded_ = true;
    };
    unbind_.push_back([&w] { w.List.onAdd = nullptr; });

    struct Binding {
        std::function<void()>& hook;
        std::function<void()> update;
    };
    const Binding bindings[] = {
        {w.List.changed,
         [this] {
             if (listAdded_) {
                 listAdded_ = false;
                 return;
             }
             SendMessageW(List, LB_RESETCONTENT, 0, 0);
             for (const auto& l : core_->List.Lines())
                 SendMessageW(List, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(l).c_str()));
         }},
        {w.LStatus.changed,
         [this] {
             SetWindowTextW(LStatus, Wide(core_->LStatus.caption).c_str());
             ShowWindow(LStatus, core_->LStatus.visible ? SW_SHOWNA : SW_HIDE);
         }},
        {w.Progress.changed,
         [this] {
             const ProgressBar& p = core_->Progress;
             SendMessageW(Progress, PBM_SETRANGE32, static_cast<WPARAM>(p.min), p.max);
             SendMessageW(Progress, PBM_SETPOS, static_cast<WPARAM>(p.position), 0);
         }},
        {w.Timer1.changed,
         [this] {
             if (core_->Timer1.enabled && !terminated_)
                 SetTimer(hwnd_, kTimer1, static_cast<UINT>(clock_.ScaledMs(core_->Timer1.interval)), nullptr);
             else
                 KillTimer(hwnd_, kTimer1);
         }},
        {w.edSizeFilter.changed,
         [this] { SetWindowTextW(edSizeFilter, Wide(core_->edSizeFilter.text).c_str()); }},
        {w.ShellList.changed, [this] { ShowShellList(); }},
        {w.DBGrid1.changed, [this] { ShowGrid(); }},
        {w.Tray.changed, [this] { ShowTray(); }},
    };
    for (const Binding& b : bindings) {
        b.hook = b.update;
        b.update();
        unbind_.push_back([&hook = b.hook] { hook = nullptr; });
    }

    // PopupMenu1, in the designed order; the default item is drawn bold.
    menuItems_ = {
        {&w.TesseraAccountingSystem1, &TMainW::TesseraAccountingSystem1Click},
        {&w.N1, nullptr},
        {&w.Show1, &TMainW::Show1Click},
        {&w.N2, nullptr},
        {&w.Exit1, &TMainW::Exit1Click},
    };
    for (std::size_t i = 0; i < menuItems_.size(); ++i) {
        MenuItem* item = menuItems_[i].first;
        const UINT id = kFirstMenuCommand + static_cast<UINT>(i);
        if (item->separator) {
            AppendMenuW(PopupMenu1, MF_SEPARATOR, 0, nullptr);
            continue;
        }
        AppendMenuW(PopupMenu1, MF_STRING | (item->enabled ? MF_ENABLED : MF_GRAYED), id,
                    Wide(item->caption).c_str());
        if (item->isDefault)
            SetMenuDefaultItem(PopupMenu1, id, FALSE);
        item->changed = [this, item, id] {
            EnableMenuItem(PopupMenu1, id, MF_BYCOMMAND | (item->enabled ? MF_ENABLED : MF_GRAYED));
        };
        unbind_.push_back([item] { item->changed = nullptr; });
    }
}

void Win32Agent::ShowTray()
{
    const TrayModel& t = core_->Tray;
    if (!t.visible || terminated_) {
        RemoveTrayIcon();
        return;
    }
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kTrayId;
    nid.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
    nid.uCallbackMessage = kTrayMessage;
    if (t.level == 1)
        nid.hIcon = warningImage_;
    else if (t.level >= 2)
        nid.hIcon = failureImage_;
    else
        nid.hIcon = ImageList1[t.iconIndex >= 0 && t.iconIndex < 3 ? static_cast<std::size_t>(t.iconIndex) : 2];
    const std::wstring tip = Wide(t.tooltip.empty() ? core_->Caption : t.tooltip);
    wcsncpy(nid.szTip, tip.c_str(), std::size(nid.szTip) - 1);
    if (trayAdded_ && Shell_NotifyIconW(NIM_MODIFY, &nid))
        return;
    trayAdded_ = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
}

void Win32Agent::RemoveTrayIcon()
{
    if (!trayAdded_)
        return;
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kTrayId;
    Shell_NotifyIconW(NIM_DELETE, &nid);
    trayAdded_ = false;
}

void Win32Agent::ShowPopupMenu()
{
    POINT at;
    GetCursorPos(&at);
    // The menu closes when the operator clicks elsewhere only if our window
    // is in the foreground while it is up.
    SetForegroundWindow(hwnd_);
    const auto command = static_cast<UINT>(TrackPopupMenuEx(
        PopupMenu1, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_LAYOUTRTL | TPM_RIGHTALIGN | TPM_BOTTOMALIGN, at.x, at.y,
        hwnd_, nullptr));
    PostMessageW(hwnd_, WM_NULL, 0, 0);
    if (command < kFirstMenuCommand || command - kFirstMenuCommand >= menuItems_.size())
        return;
    const auto handler = menuItems_[command - kFirstMenuCommand].second;
    if (handler)
        ((*core_).*handler)();
}

void Win32Agent::ShowShellList()
{
    ListView_DeleteAllItems(ShellList);
    const std::wstring folder = Wide(core_->ShellList.folder);
    int row = 0;
    for (const auto& name : core_->ShellList.items) {
        std::wstring wname = Wide(name);
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = row;
        item.pszText = wname.data();
        const int at = ListView_InsertItem(ShellList, &item);
        ++row;
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (at < 0 || !GetFileAttributesExW((folder + L"\\" + wname).c_str(), GetFileExInfoStandard, &data))
            continue;
        const bool dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        std::wstring size, type;
        if (!dir) {
            size = std::to_wstring(static_cast<unsigned long long>(data.nFileSizeHigh) << 32 | data.nFileSizeLow);
            const auto dot = wname.rfind(L'.');
            type = dot == std::wstring::npos ? std::wstring() : wname.substr(dot + 1);
        } else {
            type = L"File folder";
        }
        FILETIME local;
        SYSTEMTIME st;
        wchar_t modified[32] = L"";
        if (FileTimeToLocalFileTime(&data.ftLastWriteTime, &local) && FileTimeToSystemTime(&local, &st))
            std::swprintf(modified, std::size(modified), L"%04u_%02u_%02u %02u:%02u", st.wYear, st.wMonth, st.wDay,
                          st.wHour, st.wMinute);
        ListView_SetItemText(ShellList, at, 1, size.data());
        ListView_SetItemText(ShellList, at, 2, type.data());
        ListView_SetItemText(ShellList, at, 3, modified);
        ListView_SetItemText(ShellList, at, 4, modified);
    }
}

void Win32Agent::ShowGrid()
{
    const GridModel& g = core_->DBGrid1;
    ListView_DeleteAllItems(DBGrid1);
    while (ListView_DeleteColumn(DBGrid1, 0)) {
    }
    for (std::size_t c = 0; c < g.columns.size(); ++c) {
        std::wstring caption = Wide(g.columns[c]);
        LVCOLUMNW col{};
        col.mask = LVCF_TEXT | LVCF_WIDTH;
        col.cx = S(64);
        col.pszText = caption.data();
        ListView_InsertColumn(DBGrid1, static_cast<int>(c), &col);
    }
    for (std::size_t r = 0; r < g.rows.size(); ++r) {
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = static_cast<int>(r);
        std::wstring first = g.rows[r].empty() ? std::wstring() : Wide(g.rows[r][0]);
        item.pszText = first.data();
        const int at = ListView_InsertItem(DBGrid1, &item);
        for (std::size_t c = 1; at >= 0 && c < g.rows[r].size() && c < g.columns.size(); ++c) {
            std::wstring cell = Wide(g.rows[r][c]);
            ListView_SetItemText(DBGrid1, at, static_cast<int>(c), cell.data());
        }
    }
}

bool Win32Agent::Start()
{
    try {
        if (!core_->OnCreate()) {
            terminated_ = true;
            return false;
        }
    } catch (const std::exception& e) {
        // Start-up ends here; the agent stays resident with the lock held.
        core_->RecordStartupFailure(e.what());
        ShowError(e.what());
    }
    return true;
}

void Win32Agent::OnTimer()
{
    // A message box shown during a tick runs its own message loop: no second
    // tick may start inside it.
    if (inTick_ || terminated_ || !core_->Timer1.enabled)
        return;
    inTick_ = true;
    try {
        core_->Timer1Timer();
    } catch (const std::exception& e) {
        // The run left with an error: the timer is off, the countdown stays
        // stopped, and the agent stays resident.
        core_->LogRunError(e.what());
        ShowError(e.what());
    }
    inTick_ = false;
}

void Win32Agent::ShowError(const std::string& what)
{
    HWND owner = IsWindowVisible(hwnd_) ? hwnd_ : nullptr;
    MessageBoxW(owner, Wide(what).c_str(), Wide(core_->Caption).c_str(), MB_OK | MB_ICONERROR);
}

LRESULT CALLBACK Win32Agent::WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_NCCREATE) {
        const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
        auto* agent = static_cast<Win32Agent*>(cs->lpCreateParams);
        agent->hwnd_ = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(agent));
    }
    auto* agent = reinterpret_cast<Win32Agent*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!agent || !agent->core_)
        return DefWindowProcW(hwnd, msg, wp, lp);
    return agent->Handle(msg, wp, lp);
}

LRESULT Win32Agent::Handle(UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_TIMER:
        if (wp == kTimer1)
            OnTimer();
        return 0;
    case WM_CLOSE:
        // Closing never sends the agent back to the tray: it ends it. The
        // window goes with the agent, after the message loop.
        core_->Close();
        return 0;
    case WM_SIZE:
        if (wp == SIZE_MINIMIZED) {
            core_->TrayMinimize();
            // With an icon to come back through, the minimised window leaves the task bar.
            if (trayAdded_)
                PostMessageW(hwnd_, kHideMinimised, 0, 0);
        }
        return 0;
    case kHideMinimised:
        if (IsIconic(hwnd_))
            ShowWindow(hwnd_, SW_HIDE);
        return 0;
    case kTrayMessage:
        if (LOWORD(lp) == WM_LBUTTONDBLCLK)
            core_->TrayRestore();
        else if (LOWORD(lp) == WM_RBUTTONUP)
            ShowPopupMenu();
        return 0;
    case WM_DPICHANGED: {
        dpi_ = HIWORD(wp);
        const auto* suggested = reinterpret_cast<const RECT*>(lp);
        SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        Layout();
        return 0;
    }
    default:
        if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
            // Explorer restarted: the icon has to be added again.
            trayAdded_ = false;
            ShowTray();
            return 0;
        }
        return DefWindowProcW(hwnd_, msg, wp, lp);
    }
}

} // namespace linkhub::win
