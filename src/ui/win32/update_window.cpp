/*
 * Builds a top-level window out of native controls and painted panels, and runs the message loop
 * that drives it. The constructor creates the controls without a size; ApplyDpi then picks the
 * fonts and Layout places everything, a path that resizing and DPI changes take again in whole or
 * in part. WindowProc finds the object through the window's user data and hands messages to
 * HandleMessage, from where button clicks reach the WindowEvents handlers through Dispatch.
 * Handlers run inside the loop, so many setters repaint their control at once and ProcessMessages
 * empties the queue meanwhile. The flag quit_ ends Run, and hwnd_ is null once the window is gone.
 */
#include "ui/win32/update_window.h"

#include <commctrl.h>
#include <uxtheme.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "platform/env.h"
#include "platform/win_util.h"
#include "ui/progress_scale.h"

namespace norv::ui::win32 {

namespace {

using platform::Widen;

constexpr wchar_t kClassName[] = L"TupdFrm";
// Lies in the WM_APP range, which Windows leaves to applications, so it cannot clash with a system
// or control message.
constexpr UINT kFormShowMessage = WM_APP + 1;

// The window as designed at 96 dpi.
constexpr int kClientWidth = 947;
constexpr int kClientHeight = 341;
constexpr int kAdminPanelHeight = 35;
constexpr int kPanel1Height = 47;
constexpr int kUpdateButtonWidth = 90;
constexpr int kProgressHeight = 21;
constexpr int kStatusFirstPanelWidth = 60;
constexpr int kStatusBarHeight = 23;
constexpr int kFontPoints = 8;
constexpr COLORREF kBarColor = RGB(0, 128, 0);  // clGreen
// The bars' flat border: clWindowFrame as Windows' schemes have it, drawn the same in the
// Qt window (Wine's scheme would make it grey).
constexpr COLORREF kBarBorderColor = RGB(0, 0, 0);
// Room a button leaves beside its caption (border and focus frame), at 96 dpi.
constexpr int kButtonCaptionMargin = 6;

struct PanelButton {
  int id;
  const wchar_t* caption;
  int left, top, width, height;
};
// FitCaptions reads the widths by index: 0 for mkrel_, 1 for mkver_, 2 for genxml_. A change of
// order here has to be made there too.
constexpr PanelButton kAdminButtons[] = {
    {kMkrelButton, L"Relese", 4, 5, 75, 25},
    {kMkverButton, L"VERSION.XML", 85, 4, 75, 25},
    {kGenxmlButton, L"UPDATE.XML", 166, 4, 75, 25},
};

// Functions of newer systems, looked up at run time so that older ones still start.
template <typename Fn>
Fn User32Function(const char* name) {
  // Takes no reference on the module, so there is nothing to free; a null result from here or from
  // GetProcAddress tells the caller to use its fallback.
  HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  return user32 ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(user32, name)))
                : nullptr;
}

UINT DpiOf(HWND hwnd) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto get_dpi_for_window = User32Function<GetDpiForWindowFn>("GetDpiForWindow");
  if (get_dpi_for_window) {
    const UINT dpi = get_dpi_for_window(hwnd);
    if (dpi > 0) return dpi;
  }
  // At 96 Scale returns the design sizes unchanged.
  return 96;
}

// Grows a client rectangle into the window rectangle around it. Left and top become negative where
// there is a frame, so callers take right - left and bottom - top as the size.
void AdjustForDpi(RECT& rect, DWORD style, DWORD ex_style, UINT dpi) {
  using AdjustFn = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
  static const auto adjust_for_dpi = User32Function<AdjustFn>("AdjustWindowRectExForDpi");
  if (adjust_for_dpi) {
    adjust_for_dpi(&rect, style, FALSE, ex_style, dpi);
  } else {
    ::AdjustWindowRectEx(&rect, style, FALSE, ex_style);
  }
}

// Log lines may hold bare line feeds; the edit control breaks lines only at CR LF.
std::wstring WithCrLf(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Adds a CR only where none precedes: "a\nb\r\nc" becomes "a\r\nb\r\nc". The test for i == 0
    // comes first, so text[i - 1] is not read before the start.
    if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r')) out += L'\r';
    out += text[i];
  }
  return out;
}

// Draws the progress bar's one-pixel border flat in kBarBorderColor.
LRESULT CALLBACK FlatBorderProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                                DWORD_PTR) {
  if (message == WM_NCPAINT) {
    // This DC covers the whole window with its origin at the window's corner, borders included, so
    // the screen rectangle is shifted to start at 0, 0 before it is framed.
    HDC dc = ::GetWindowDC(hwnd);
    RECT r;
    ::GetWindowRect(hwnd, &r);
    ::OffsetRect(&r, -r.left, -r.top);
    HBRUSH brush = ::CreateSolidBrush(kBarBorderColor);
    ::FrameRect(dc, &r, brush);
    ::DeleteObject(brush);
    ::ReleaseDC(hwnd, dc);
    // The message stops here; passed on, it would let the control draw its own border over this
    // one.
    return 0;
  }
  // A subclass has to be removed before its window is gone. The id 1 must be the one given to
  // SetWindowSubclass in CreateControls.
  if (message == WM_NCDESTROY) ::RemoveWindowSubclass(hwnd, FlatBorderProc, 1);
  return ::DefSubclassProc(hwnd, message, wparam, lparam);
}

HWND CreateChild(HWND parent, const wchar_t* window_class, const wchar_t* text, DWORD style,
                 int id, DWORD ex_style = 0) {
  // For a child window the menu argument carries the control id, by which GetDlgItem and
  // WM_COMMAND know it. Size and position stay zero until Layout runs.
  HWND child = ::CreateWindowExW(ex_style, window_class, text, WS_CHILD | WS_CLIPSIBLINGS | style,
                                 0, 0, 0, 0, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                 ::GetModuleHandleW(nullptr), nullptr);
  if (!child) throw std::runtime_error("Не удалось создать элементы окна обновления");
  return child;
}

void RegisterWindowClass(WNDPROC window_proc) {
  // The static initializer runs once per process, so the class keeps the window procedure of the
  // first call, and a failed registration makes later calls throw as well.
  static const bool registered = [window_proc] {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    // Windows takes a system colour index plus one in place of a brush handle; no brush is created
    // that would need deleting.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kClassName;
    // LR_SHARED leaves the icons in the system's ownership, so they are not destroyed here.
    wc.hIcon = static_cast<HICON>(::LoadImageW(instance, L"MAINICON", IMAGE_ICON, 0, 0,
                                               LR_DEFAULTSIZE | LR_SHARED));
    wc.hIconSm = static_cast<HICON>(::LoadImageW(instance, L"MAINICON", IMAGE_ICON,
                                                 ::GetSystemMetrics(SM_CXSMICON),
                                                 ::GetSystemMetrics(SM_CYSMICON), LR_SHARED));
    return ::RegisterClassExW(&wc) != 0;
  }();
  if (!registered) throw std::runtime_error("Не удалось зарегистрировать класс окна обновления");
}

}  // namespace

void ShowErrorBox(HWND owner, const std::string& caption, const std::string& text) {
  // Just the exact value "1" sends the error to stderr; an unset variable or another value leads
  // to the message box.
  if (platform::GetEnv("UPDATENORV_NO_GUI_ERRORS").value_or("") == "1") {
    std::fprintf(stderr, "%s\n", CaptionedText(caption, text).c_str());
    std::fflush(stderr);
    return;
  }
  ::MessageBoxW(owner, Widen(text).c_str(), Widen(caption).c_str(), MB_OK | MB_ICONERROR);
}

UpdateWindow::UpdateWindow() {
  // Has to run before CreateControls, since it registers the progress and status bar classes used
  // there.
  INITCOMMONCONTROLSEX controls{sizeof controls,
                                ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_BAR_CLASSES};
  ::InitCommonControlsEx(&controls);
  RegisterWindowClass(&UpdateWindow::WindowProc);

  // WS_VISIBLE is left out, so the window stays hidden until Run shows it. WS_CLIPCHILDREN keeps
  // Paint from drawing over the controls.
  const DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
  // The last argument reaches WindowProc with WM_NCCREATE, which stores it and sets hwnd_ before
  // this call returns.
  hwnd_ = ::CreateWindowExW(0, kClassName, L"Обновление", style, CW_USEDEFAULT, CW_USEDEFAULT,
                            CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                            ::GetModuleHandleW(nullptr), this);
  if (!hwnd_) throw std::runtime_error("Не удалось создать окно обновления");
  // A constructor that throws gets no destructor call, so the window is destroyed here; otherwise
  // it would live on with a pointer to a dead object.
  try {
    CreateControls();
  } catch (...) {
    ::DestroyWindow(hwnd_);
    throw;
  }
  // The DPI can be asked only of an existing window, hence the default size at creation and the
  // resize now. At 144 dpi the client area of 947 x 341 becomes 1421 x 512.
  dpi_ = DpiOf(hwnd_);
  RECT rect{0, 0, Scale(kClientWidth), Scale(kClientHeight)};
  AdjustForDpi(rect, style, 0, dpi_);
  ::SetWindowPos(hwnd_, nullptr, 0, 0, rect.right - rect.left, rect.bottom - rect.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  ApplyDpi(dpi_);
}

// The window goes first, so that no control still uses a font when it is deleted. If the user has
// closed the window already, WM_NCDESTROY has set hwnd_ to null and only the fonts remain.
UpdateWindow::~UpdateWindow() {
  if (hwnd_) ::DestroyWindow(hwnd_);
  if (font_) ::DeleteObject(font_);
  for (const auto& [button, font] : narrow_fonts_) ::DeleteObject(font);
}

// The order of creation is also the Tab order: the update button, then the admin buttons. The log
// has no WS_TABSTOP and is passed over.
void UpdateWindow::CreateControls() {
  log_memo_ = CreateChild(hwnd_, L"EDIT", L"",
                          WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL,
                          kLogMemo, WS_EX_CLIENTEDGE);
  ::SendMessageW(log_memo_, EM_SETLIMITTEXT, 0, 0);  // the largest the control allows

  update_ = CreateChild(hwnd_, L"BUTTON", L"Обновить", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON,
                        kUpdateButton);
  for (Bar which : {Bar::Total, Bar::File}) {
    BarOf<HWND>& bar = bars_[which];
    bar.control = CreateChild(hwnd_, PROGRESS_CLASSW, L"", WS_VISIBLE | WS_BORDER | PBS_SMOOTH,
                              which == Bar::Total ? kTotalProgress : kFileProgress);
    // Without the visual style the bar takes our colours, and a new position shows at once
    // (no animation). A blank class list names no theme class; Wine ignores an empty one.
    ::SetWindowTheme(bar.control, L" ", L" ");
    ::SendMessageW(bar.control, PBM_SETBARCOLOR, 0, kBarColor);
    ::SendMessageW(bar.control, PBM_SETBKCOLOR, 0, ::GetSysColor(COLOR_BTNFACE));
    // The control gives itself a static edge inside the border; the layout's bar has only
    // the flat border.
    ::SetWindowLongW(bar.control, GWL_EXSTYLE,
                     ::GetWindowLongW(bar.control, GWL_EXSTYLE) & ~WS_EX_STATICEDGE);
    ::SetWindowSubclass(bar.control, FlatBorderProc, 1, 0);
    ::SetWindowPos(bar.control, nullptr, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    // Sends the stored starting values, so the control and bars_ agree from the beginning.
    ShowProgress(bar);
  }

  // Created without WS_VISIBLE, to match admin_visible_, which starts as false.
  for (const PanelButton& button : kAdminButtons) {
    HWND hwnd = CreateChild(hwnd_, L"BUTTON", button.caption, WS_TABSTOP | BS_PUSHBUTTON, button.id);
    (button.id == kMkrelButton ? mkrel_ : button.id == kMkverButton ? mkver_ : genxml_) = hwnd;
  }

  // Comes last on purpose of order: WM_SIZE takes a non-null status_bar_ as the sign that the
  // controls exist and Layout may run.
  status_bar_ = CreateChild(hwnd_, STATUSCLASSNAMEW, L"", WS_VISIBLE | SBARS_SIZEGRIP, kStatusBar);
}

// MulDiv rounds to the nearest pixel: 23 at 120 dpi is 28.75 and gives 29.
int UpdateWindow::Scale(int pixels) const { return ::MulDiv(pixels, static_cast<int>(dpi_), 96); }

void UpdateWindow::ApplyDpi(UINT dpi) {
  dpi_ = dpi;
  // A negative height asks for the size of the characters without internal leading. 8 points at 96
  // dpi are 10.67 pixels, so the value is -11; at 144 dpi it is -16.
  HFONT font = ::CreateFontW(-::MulDiv(kFontPoints, static_cast<int>(dpi_), 72), 0, 0, 0, FW_NORMAL,
                             FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                             L"Tahoma");
  // A control keeps the handle it is given and does not own the font, so all of them get the new
  // font before the old one is deleted. The progress bars show no text and are left out.
  for (HWND child : {log_memo_, update_, mkrel_, mkver_, genxml_, status_bar_})
    ::SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  if (font_) ::DeleteObject(font_);
  font_ = font;
  FitCaptions();
  // The status bar takes its height from the font and its minimum drawing height, which
  // excludes its borders: one correction makes it the designed height.
  const int target = Scale(kStatusBarHeight);
  // WM_SIZE makes the status bar work out its own height again; the window rectangle then tells
  // the result.
  auto status_height = [this] {
    ::SendMessageW(status_bar_, WM_SIZE, 0, 0);
    RECT r;
    ::GetWindowRect(status_bar_, &r);
    return static_cast<int>(r.bottom - r.top);
  };
  ::SendMessageW(status_bar_, SB_SETMINHEIGHT, target, 0);
  // Takes off whatever the bar added to the minimum. If 23 was asked for and the bar came out 25
  // high, the new minimum is 2 * 23 - 25 = 21, and with the same 2 pixels added it is 23.
  if (const int height = status_height(); height != target) {
    ::SendMessageW(status_bar_, SB_SETMINHEIGHT, std::max(0, 2 * target - height), 0);
    // Called for its effect, as the new minimum counts only after a WM_SIZE.
    status_height();
  }
  // Follows the height correction because Layout places the panels above the status bar as it
  // measures it.
  Layout();
  ::InvalidateRect(hwnd_, nullptr, TRUE);
}

// The buttons keep their layout sizes, which fit their captions in Tahoma; where a wider
// font stands in for it, the button whose caption would be clipped gets a narrower one.
void UpdateWindow::FitCaptions() {
  // Puts the buttons back on the common font before their narrowed fonts are deleted, so font_
  // must already be the new one when this runs.
  for (const auto& [button, font] : narrow_fonts_) {
    ::SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    ::DeleteObject(font);
  }
  narrow_fonts_.clear();
  struct Button {
    HWND hwnd;
    int width;
  };
  const Button buttons[] = {{update_, kUpdateButtonWidth},
                            {mkrel_, kAdminButtons[0].width},
                            {mkver_, kAdminButtons[1].width},
                            {genxml_, kAdminButtons[2].width}};
  HDC dc = ::GetDC(hwnd_);
  // Text is measured in the font selected into the DC, so font_ has to be in place before the
  // metrics and the extents are taken.
  HGDIOBJ old_font = ::SelectObject(dc, font_);
  TEXTMETRICW metrics{};
  ::GetTextMetricsW(dc, &metrics);
  for (const Button& button : buttons) {
    // The extra character is room for the terminator that GetWindowTextW writes; the resize then
    // cuts the string to the count really copied.
    std::wstring caption(static_cast<size_t>(::GetWindowTextLengthW(button.hwnd)) + 1, L'\0');
    caption.resize(static_cast<size_t>(
        ::GetWindowTextW(button.hwnd, caption.data(), static_cast<int>(caption.size()))));
    SIZE extent{};
    ::GetTextExtentPoint32W(dc, caption.c_str(), static_cast<int>(caption.size()), &extent);
    // At 96 dpi the update button has 90 - 6 = 84 pixels for its caption and an admin button 75 -
    // 6 = 69.
    const int room = Scale(button.width - kButtonCaptionMargin);
    if (extent.cx <= room) continue;
    LOGFONTW narrow{};
    ::GetObjectW(font_, sizeof narrow, &narrow);
    // The glyphs' widths round: narrow on until the caption fits (down to 62 %).
    const LONG least = std::max<LONG>(1, metrics.tmAveCharWidth * 62 / 100);
    HFONT font = nullptr;
    // Starts at the width that proportion suggests. With an average width of 6, 69 pixels of room
    // and a caption of 80, that is 6 * 69 / 80 = 5, and the least is 6 * 62 / 100 = 3, so 5, 4 and
    // 3 are tried. The start is never under the least, so one font at least is tried, and if none
    // fits the narrowest stays. The least is kept at 1 or more because a width of 0 would mean the
    // font's normal width.
    for (LONG width = std::max(least, metrics.tmAveCharWidth * room / extent.cx); width >= least;
         --width) {
      if (font) ::DeleteObject(font);
      narrow.lfWidth = width;
      font = ::CreateFontIndirectW(&narrow);
      if (!font) break;
      // The font is taken out of the DC again after measuring, because the next pass may delete
      // it.
      HGDIOBJ previous = ::SelectObject(dc, font);
      SIZE narrowed{};
      ::GetTextExtentPoint32W(dc, caption.c_str(), static_cast<int>(caption.size()), &narrowed);
      ::SelectObject(dc, previous);
      if (narrowed.cx <= room) break;
    }
    // Without a font the button simply keeps font_.
    if (!font) continue;
    ::SendMessageW(button.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    // From here the list owns the font, until the next FitCaptions or the destructor deletes it.
    narrow_fonts_.emplace_back(button.hwnd, font);
  }
  ::SelectObject(dc, old_font);
  ::ReleaseDC(hwnd_, dc);
}

HFONT UpdateWindow::FontOf(HWND control) const {
  // The window still owns the font returned; a change of DPI replaces and deletes it.
  return reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0));
}

RECT UpdateWindow::AdminPanelRect() const {
  RECT client;
  ::GetClientRect(hwnd_, &client);
  // Hidden, the panel has no height, so the log, which starts at admin.bottom, reaches up to the
  // top edge.
  return RECT{0, 0, client.right, admin_visible_ ? Scale(kAdminPanelHeight) : 0};
}

void UpdateWindow::Layout() {
  RECT client;
  ::GetClientRect(hwnd_, &client);
  const int width = client.right, height = client.bottom;

  // The status bar places itself along the bottom edge.
  ::SendMessageW(status_bar_, WM_SIZE, 0, 0);
  // These are right edges, not widths; -1 stretches the second part to the end of the bar.
  const int parts[] = {Scale(kStatusFirstPanelWidth), -1};
  ::SendMessageW(status_bar_, SB_SETPARTS, 2, reinterpret_cast<LPARAM>(parts));
  RECT status_rect;
  ::GetWindowRect(status_bar_, &status_rect);
  const int status_height = status_rect.bottom - status_rect.top;

  // The moves are collected and carried out together, which saves repainting in between. The
  // number is a starting capacity that the system enlarges at need.
  HDWP defer = ::BeginDeferWindowPos(8);
  // Each call may return a different handle, so it replaces the old one. A null means failure: the
  // remaining moves are skipped and the batch is not ended. Negative sizes, as in a very small
  // window, become 0.
  auto place = [&defer](HWND hwnd, int x, int y, int w, int h) {
    if (defer)
      defer = ::DeferWindowPos(defer, hwnd, nullptr, x, y, std::max(w, 0), std::max(h, 0),
                               SWP_NOZORDER | SWP_NOACTIVATE);
  };

  const RECT admin = AdminPanelRect();
  for (const PanelButton& button : kAdminButtons) {
    HWND hwnd = ::GetDlgItem(hwnd_, button.id);
    place(hwnd, Scale(button.left), Scale(button.top), Scale(button.width), Scale(button.height));
  }

  // Panel1 along the bottom; the update button at its left edge; Panel2 fills the rest and
  // holds the two bars at its top. Each panel has a one-pixel raised bevel.
  const int panel1_height = Scale(kPanel1Height);
  // With a 947 x 341 client area at 96 dpi and a status bar 23 high, panel1_ spans y 271 to 318.
  // The button takes x 1 to 91 inside it, panel2_ is 91, 272, 946, 317, and the bars are 853 wide,
  // at y 273 and 294. The log gets what is above 271.
  panel1_ = RECT{0, height - status_height - panel1_height, width, height - status_height};
  const int inner_top = panel1_.top + 1, inner_height = panel1_height - 2;
  place(update_, 1, inner_top, Scale(kUpdateButtonWidth), inner_height);
  panel2_ = RECT{1 + Scale(kUpdateButtonWidth), inner_top, width - 1, inner_top + inner_height};
  const int bar_width = panel2_.right - panel2_.left - 2, bar_height = Scale(kProgressHeight);
  place(bars_[Bar::Total].control, panel2_.left + 1, panel2_.top + 1, bar_width, bar_height);
  place(bars_[Bar::File].control, panel2_.left + 1, panel2_.top + 1 + bar_height, bar_width, bar_height);

  // LogMemo takes what is left between the panels.
  place(log_memo_, 0, admin.bottom, width, panel1_.top - admin.bottom);
  if (defer) ::EndDeferWindowPos(defer);
}

void UpdateWindow::Paint() {
  PAINTSTRUCT ps;
  // BeginPaint marks the area as painted; without it Windows would keep sending WM_PAINT.
  HDC dc = ::BeginPaint(hwnd_, &ps);
  RECT panel1 = panel1_, panel2 = panel2_;
  ::DrawEdge(dc, &panel1, BDR_RAISEDINNER, BF_RECT);
  ::DrawEdge(dc, &panel2, BDR_RAISEDINNER, BF_RECT);
  if (admin_visible_) {
    RECT admin = AdminPanelRect();
    ::DrawEdge(dc, &admin, BDR_RAISEDINNER, BF_RECT);
    if (!admin_caption_.empty()) {
      // A fresh DC holds the system font, so font_ is selected for the caption and taken out again
      // before EndPaint. Where the caption meets a button, the button stays on top.
      HGDIOBJ old_font = ::SelectObject(dc, font_);
      ::SetBkMode(dc, TRANSPARENT);
      ::SetTextColor(dc, ::GetSysColor(COLOR_BTNTEXT));
      ::DrawTextW(dc, admin_caption_.c_str(), static_cast<int>(admin_caption_.size()), &admin,
                  DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
      ::SelectObject(dc, old_font);
    }
  }
  ::EndPaint(hwnd_, &ps);
}

void UpdateWindow::Dispatch(void (WindowEvents::*handler)()) {
  // With no events set a click has no effect.
  if (!events_) return;
  calls_.Call(*events_, handler, [this](const std::string& caption, const std::string& text) {
    ShowError(caption, text);
  });
  // The user closed the window while the handler ran: now it may go.
  if (calls_.CloseDue() && hwnd_) ::PostMessageW(hwnd_, WM_CLOSE, 0, 0);
}

LRESULT CALLBACK UpdateWindow::WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<UpdateWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    // Set here because messages handled during creation already use hwnd_, before CreateWindowExW
    // has returned it.
    self->hwnd_ = hwnd;
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<UpdateWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Some messages arrive before WM_NCCREATE has stored the pointer, and WM_NCDESTROY clears it
  // again; these get the default treatment.
  if (!self) return ::DefWindowProcW(hwnd, message, wparam, lparam);
  return self->HandleMessage(message, wparam, lparam);
}

LRESULT UpdateWindow::HandleMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SIZE:
      if (status_bar_) Layout();
      ::InvalidateRect(hwnd_, nullptr, TRUE);
      return 0;
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      // Set before SetWindowPos, which sends WM_SIZE at once: the Layout run from there already
      // scales by the new DPI. ApplyDpi then changes the fonts and lays out again.
      dpi_ = HIWORD(wparam);
      ::SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      ApplyDpi(dpi_);
      return 0;
    }
    case WM_PAINT:
      Paint();
      return 0;
    case WM_CTLCOLORSTATIC:  // the read-only LogMemo
      if (reinterpret_cast<HWND>(lparam) == log_memo_) {
        HDC dc = reinterpret_cast<HDC>(wparam);
        ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
        ::SetBkColor(dc, ::GetSysColor(COLOR_BTNFACE));
        // The system owns this brush, so it must not be deleted.
        return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
      }
      break;
    case WM_SETCURSOR:
      if (busy_) {
        ::SetCursor(::LoadCursorW(nullptr, IDC_WAIT));
        // TRUE ends the handling; otherwise the default procedure would bring the arrow back at
        // the next mouse movement. Child controls ask their parent first, so this holds over them
        // too.
        return TRUE;
      }
      break;
    case WM_COMMAND:
      if (HIWORD(wparam) == BN_CLICKED) {
        switch (LOWORD(wparam)) {
          case kUpdateButton: Dispatch(&WindowEvents::updateClick); return 0;
          case kMkrelButton: Dispatch(&WindowEvents::mkrelClick); return 0;
          case kMkverButton: Dispatch(&WindowEvents::mkverClick); return 0;
          case kGenxmlButton: Dispatch(&WindowEvents::genxmlClick); return 0;
          // Other ids land here, such as IDCANCEL, which IsDialogMessageW sends for the Esc key.
          default: break;
        }
      }
      break;
    case kFormShowMessage:
      Dispatch(&WindowEvents::FormShow);
      return 0;
    case WM_CLOSE:
      // While a handler runs the window stays (neither hidden nor destroyed); the logic
      // sees CloseRequested() and stops at a safe point.
      if (calls_.DeferClose()) return 0;
      // The default procedure now destroys the window, which leads to WM_DESTROY.
      break;
    case WM_DESTROY:
      // Set beside the posted WM_QUIT, so that the end is known even before that message is
      // fetched.
      quit_ = true;
      ::PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY: {
      // The last message of the window. The handle is copied because hwnd_ is cleared before the
      // default call, and from then on the checks of hwnd_ and the destructor leave the window
      // alone.
      HWND hwnd = hwnd_;
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      hwnd_ = nullptr;
      return ::DefWindowProcW(hwnd, message, wparam, lparam);
    }
    default:
      break;
  }
  return ::DefWindowProcW(hwnd_, message, wparam, lparam);
}

int UpdateWindow::Run(WindowEvents& events) {
  // Stays set after Run returns, so `events` must live as long as clicks can still arrive.
  events_ = &events;
  ::ShowWindow(hwnd_, SW_SHOWDEFAULT);
  ::UpdateWindow(hwnd_);
  // FormShow runs once the window is on the screen, from the loop.
  ::PostMessageW(hwnd_, kFormShowMessage, 0, 0);
  // GetMessageW gives 0 for WM_QUIT and -1 for an error, and both end the loop; quit_ is looked at
  // before each wait.
  MSG msg;
  while (!quit_ && ::GetMessageW(&msg, nullptr, 0, 0) > 0) Deliver(msg);
  quit_ = true;
  return 0;
}

void UpdateWindow::ProcessMessages() {
  MSG msg;
  // Takes what is waiting and returns without blocking, so a long handler can call it to keep the
  // window responsive.
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    // PeekMessageW has removed the message from the queue, so GetMessageW in Run will not see it;
    // quit_ carries the news instead.
    if (msg.message == WM_QUIT) {
      quit_ = true;  // the main loop ends once it gets control again
      continue;
    }
    Deliver(msg);
  }
}

void UpdateWindow::Deliver(MSG& msg) {
  // A true result means that the message has been dispatched already, and doing it again would
  // handle it twice.
  if (hwnd_ && ::IsDialogMessageW(hwnd_, &msg)) return;  // keyboard navigation
  ::TranslateMessage(&msg);
  ::DispatchMessageW(&msg);
}

void UpdateWindow::RequestQuit() {
  // Ends the loop but does not close the window, which the destructor destroys.
  quit_ = true;
  if (hwnd_) ::PostMessageW(hwnd_, WM_NULL, 0, 0);  // wakes the loop should it be waiting
}

void UpdateWindow::AppendLog(const std::string& line) {
  std::wstring text = WithCrLf(Widen(line));
  // Selecting from the length to the length puts the caret at the end, so the replacement appends.
  // The line break goes before a new line, which leaves no blank line at the bottom.
  const int length = ::GetWindowTextLengthW(log_memo_);
  if (length > 0) text.insert(0, L"\r\n");
  ::SendMessageW(log_memo_, EM_SETSEL, length, length);
  ::SendMessageW(log_memo_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
  ::SendMessageW(log_memo_, EM_SCROLLCARET, 0, 0);
  ::UpdateWindow(log_memo_);
}

void UpdateWindow::ShowProgress(const BarOf<HWND>& bar) {
  // The control works with int, while the setters take int64_t, so the values pass through
  // Scaled(). The range is sent before the position because the control clamps a position to the
  // range it has.
  const ScaledProgress scaled = bar.Scaled();
  ::SendMessageW(bar.control, PBM_SETRANGE32, 0, scaled.max);
  ::SendMessageW(bar.control, PBM_SETPOS, scaled.position, 0);
  ::UpdateWindow(bar.control);
}

void UpdateWindow::SetProgressMax(Bar bar, int64_t max) { ShowProgress(bars_.SetMax(bar, max)); }

void UpdateWindow::SetProgressPosition(Bar bar, int64_t position) {
  ShowProgress(bars_.SetPosition(bar, position));
}

void UpdateWindow::SetUpdateEnabled(bool enabled) {
  ::EnableWindow(update_, enabled);
  ::UpdateWindow(update_);
}

void UpdateWindow::SetAdminPanelVisible(bool visible) {
  if (visible == admin_visible_) return;
  // Changed before Layout, which learns the panel's height from it through AdminPanelRect.
  admin_visible_ = visible;
  for (HWND button : {mkrel_, mkver_, genxml_}) ::ShowWindow(button, visible ? SW_SHOW : SW_HIDE);
  Layout();
  ::InvalidateRect(hwnd_, nullptr, TRUE);
  ::UpdateWindow(hwnd_);
}

void UpdateWindow::SetStatusText(const std::string& text) {
  std::wstring shown = Widen(text);
  if (shown == status_text_) return;  // reports come several times a second
  status_text_ = std::move(shown);
  // The second part; the first stays empty.
  ::SendMessageW(status_bar_, SB_SETTEXTW, 1, reinterpret_cast<LPARAM>(status_text_.c_str()));
  ::UpdateWindow(status_bar_);
}

void UpdateWindow::SetAdminCaption(const std::string& caption) {
  admin_caption_ = Widen(caption);
  // While the panel is hidden this rectangle is empty and nothing is repainted; the stored caption
  // is drawn when the panel is shown.
  const RECT admin = AdminPanelRect();
  ::InvalidateRect(hwnd_, &admin, TRUE);
  ::UpdateWindow(hwnd_);
}

void UpdateWindow::SetBusyCursor(bool busy) {
  // The flag holds the cursor through later WM_SETCURSOR messages; SetCursor below changes it now,
  // without waiting for the mouse to move.
  busy_ = busy;
  ::SetCursor(::LoadCursorW(nullptr, busy ? IDC_WAIT : IDC_ARROW));
}

bool UpdateWindow::AskYesNo(const std::string& title, const std::string& text) {
  // Blocks until the box is answered; a box that could not be shown counts as "no".
  return ::MessageBoxW(hwnd_, Widen(text).c_str(), Widen(title).c_str(),
                       MB_YESNO | MB_ICONQUESTION) == IDYES;
}

void UpdateWindow::ShowError(const std::string& caption, const std::string& text) {
  ShowErrorBox(hwnd_, caption, text);
}

}  // namespace norv::ui::win32
