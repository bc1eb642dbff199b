// The Win32 window: its layout, its controls as the window logic sees them, and its
// message loop (needs a display: under Xvfb with Wine in this build).
#include "ui/win32/update_window.h"

#include <commctrl.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/win_util.h"
#include "support/test_support.h"
#include "support/view_cases.h"
#include "ui/ui_application.h"

namespace norv::ui::win32 {
namespace {

using platform::Narrow;

// Handlers that record their calls and run what a test gives them.
class Events : public WindowEvents {
 public:
  // Names in the order the handlers were entered. The tests compare the whole list, so an extra or
  // repeated call fails as well.
  std::vector<std::string> calls;
  // A handler without an action is only recorded.
  std::function<void()> on_show, on_update, on_mkver;

  void FormShow() override { Call("FormShow", on_show); }
  void updateClick() override { Call("updateClick", on_update); }
  void genxmlClick() override { Call("genxmlClick", {}); }
  void mkverClick() override { Call("mkverClick", on_mkver); }
  void mkrelClick() override { Call("mkrelClick", {}); }

 private:
  void Call(const char* name, const std::function<void()>& action) {
    // Recorded before the action runs: a handler that throws is still listed, and a handler run
    // from inside another one comes after it.
    calls.push_back(name);
    if (action) action();
  }
};

// What this process writes to stderr while the object lives.
class StderrCapture {
 public:
  // Redirects file descriptor 2 itself, so all output through the C runtime's stderr is caught,
  // whoever writes it. Text buffered earlier is flushed first and goes to the old destination.
  StderrCapture() {
    std::fflush(stderr);
    saved_ = _dup(2);
    // Binary mode keeps "\n" as one byte, so Text() can be compared without CR LF.
    const int file = _wopen(platform::Widen(dir_ / "err").c_str(), _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY,
                            _S_IREAD | _S_IWRITE);
    // Descriptor 2 is now a second reference to the file, so the first one can be closed at once.
    _dup2(file, 2);
    _close(file);
  }
  ~StderrCapture() { Restore(); }
  // Reading ends the capture: the file has to be flushed and closed first, and later output goes
  // to the original stderr again.
  std::string Text() {
    Restore();
    return test::ReadFile(dir_ / "err");
  }

 private:
  void Restore() {
    // Text() and the destructor both come here; the second call must not restore a descriptor that
    // is already closed.
    if (saved_ < 0) return;
    // What is still buffered belongs to the captured text and has to reach the file before
    // descriptor 2 is switched back.
    std::fflush(stderr);
    _dup2(saved_, 2);
    _close(saved_);
    saved_ = -1;
  }
  // The destructor's body restores stderr before the members are destroyed, so the file is closed
  // by the time its folder is deleted; Windows does not delete a file that is open in the usual
  // way.
  test::TempDir dir_;
  int saved_ = -1;
};

RECT ClientRectOf(HWND window, HWND child) {
  // GetWindowRect gives screen coordinates. Mapping the RECT as two points moves both corners into
  // the client area of `window`.
  RECT r;
  ::GetWindowRect(child, &r);
  ::MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

std::string TextOf(HWND hwnd) {
  // One character more for the terminating zero that GetWindowTextW writes. It returns the length
  // without that zero, and the second resize cuts the string to it.
  std::wstring text(static_cast<size_t>(::GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(static_cast<size_t>(::GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
  return Narrow(text);
}

// A control's place as position and size, the way the layout figures are written. The comparison
// and the stream operator below serve EXPECT_EQ, which prints for instance "(1,272 90x45)" on a
// mismatch.
struct Box {
  int left, top, width, height;
  bool operator==(const Box&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << "(" << b.left << "," << b.top << " " << b.width << "x" << b.height << ")";
}
Box BoxOf(HWND window, int id) {
  const RECT r = ClientRectOf(window, ::GetDlgItem(window, id));
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

class UpdateWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test's body, so no test meets the empty window_.
    if (::GetSystemMetrics(SM_CXSCREEN) == 0) GTEST_SKIP() << "no display";
    window_ = std::make_unique<UpdateWindow>();
    hwnd_ = window_->Handle();
    if (window_->Dpi() != 96) GTEST_SKIP() << "the layout figures are for 96 dpi";
  }
  HWND Item(int id) const { return ::GetDlgItem(hwnd_, id); }
  // Measured anew at each call, because the bar moves when the window is resized.
  int StatusBarTop() const { return ClientRectOf(hwnd_, Item(kStatusBar)).top; }

  std::unique_ptr<UpdateWindow> window_;
  HWND hwnd_ = nullptr;
};

TEST_F(UpdateWindowTest, CaptionsAndClientSizeAsDesigned) {
  EXPECT_EQ(TextOf(hwnd_), "\xD0\x9E\xD0\xB1\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBB\xD0\xB5\xD0\xBD\xD0\xB8\xD0\xB5");
  RECT client;
  ::GetClientRect(hwnd_, &client);
  // The client area is checked and not the whole window, whose size depends on the system's frame
  // and title bar.
  EXPECT_EQ(client.right, 947);
  EXPECT_EQ(client.bottom, 341);
  EXPECT_EQ(TextOf(Item(kUpdateButton)), "\xD0\x9E\xD0\xB1\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xB8\xD1\x82\xD1\x8C");
  EXPECT_EQ(TextOf(Item(kMkrelButton)), "Relese");
  EXPECT_EQ(TextOf(Item(kMkverButton)), "VERSION.XML");
  EXPECT_EQ(TextOf(Item(kGenxmlButton)), "UPDATE.XML");
  EXPECT_EQ(TextOf(Item(kLogMemo)), "");
  const LONG memo_style = ::GetWindowLongW(Item(kLogMemo), GWL_STYLE);
  EXPECT_TRUE(memo_style & ES_READONLY);
  EXPECT_TRUE(memo_style & ES_MULTILINE);
  EXPECT_FALSE(memo_style & WS_TABSTOP);
  EXPECT_TRUE(::GetWindowLongW(Item(kLogMemo), GWL_EXSTYLE) & WS_EX_CLIENTEDGE);
  int parts[4] = {};
  // SB_GETPARTS returns the number of parts, and fills in their right edges for as many as the
  // array has room for.
  EXPECT_EQ(::SendMessageW(Item(kStatusBar), SB_GETPARTS, 4, reinterpret_cast<LPARAM>(parts)), 2);
  EXPECT_EQ(parts[0], 60);
}

TEST_F(UpdateWindowTest, LayoutWithTheAdminPanelHiddenAndShown) {
  const int sb_top = StatusBarTop();
  EXPECT_EQ(sb_top, 341 - 23);
  // With the designed height the status bar starts at 341 - 23 = 318 and the bottom panel at 318 -
  // 47 = 271. The button then covers 272 to 317, the two bars 273 to 294 and 294 to 315, and the
  // log takes the 271 pixels above.
  const int panel1_top = sb_top - 47;
  EXPECT_EQ(BoxOf(hwnd_, kUpdateButton), (Box{1, panel1_top + 1, 90, 45}));
  EXPECT_EQ(BoxOf(hwnd_, kTotalProgress), (Box{92, panel1_top + 2, 853, 21}));
  EXPECT_EQ(BoxOf(hwnd_, kFileProgress), (Box{92, panel1_top + 23, 853, 21}));
  for (int id : {kMkrelButton, kMkverButton, kGenxmlButton}) EXPECT_FALSE(::IsWindowVisible(Item(id)));
  EXPECT_EQ(BoxOf(hwnd_, kLogMemo), (Box{0, 0, 947, panel1_top}));

  // The admin panel takes 35 pixels from the top of the log and leaves the bottom panel alone: the
  // log shrinks from 271 to 236 pixels.
  window_->SetAdminPanelVisible(true);
  EXPECT_EQ(BoxOf(hwnd_, kMkrelButton), (Box{4, 5, 75, 25}));
  EXPECT_EQ(BoxOf(hwnd_, kMkverButton), (Box{85, 4, 75, 25}));
  EXPECT_EQ(BoxOf(hwnd_, kGenxmlButton), (Box{166, 4, 75, 25}));
  EXPECT_EQ(BoxOf(hwnd_, kLogMemo), (Box{0, 35, 947, panel1_top - 35}));
  ::ShowWindow(hwnd_, SW_SHOW);
  // IsWindowVisible also asks for visible parents, so the window itself has to be shown before the
  // buttons can count as visible.
  for (int id : {kMkrelButton, kMkverButton, kGenxmlButton}) EXPECT_TRUE(::IsWindowVisible(Item(id)));
}

TEST_F(UpdateWindowTest, ResizingStretchesTheLogAndTheBars) {
  // The frame keeps its thickness, so growing the outer size by 100 by 50 grows the client area by
  // as much: the width goes from 947 to 1047, the bars from 853 to 953. The button keeps its size
  // and follows the bottom edge.
  RECT frame;
  ::GetWindowRect(hwnd_, &frame);
  ::SetWindowPos(hwnd_, nullptr, 0, 0, frame.right - frame.left + 100, frame.bottom - frame.top + 50,
                 SWP_NOMOVE | SWP_NOZORDER);
  const int panel1_top = StatusBarTop() - 47;
  EXPECT_EQ(BoxOf(hwnd_, kLogMemo), (Box{0, 0, 1047, panel1_top}));
  EXPECT_EQ(BoxOf(hwnd_, kUpdateButton), (Box{1, panel1_top + 1, 90, 45}));
  EXPECT_EQ(BoxOf(hwnd_, kTotalProgress).width, 953);
}

TEST_F(UpdateWindowTest, LogLinesAreAppendedInOrder) {
  window_->AppendLog("first");
  window_->AppendLog("\xD0\xB2\xD1\x82\xD0\xBE\xD1\x80\xD0\xB0\xD1\x8F");  // "вторая"
  window_->AppendLog("two\nparts");
  // Lines are joined by CR LF with none after the last one, and a bare "\n" inside a message
  // becomes a line break of the same kind.
  EXPECT_EQ(TextOf(Item(kLogMemo)),
            "first\r\n\xD0\xB2\xD1\x82\xD0\xBE\xD1\x80\xD0\xB0\xD1\x8F\r\ntwo\r\nparts");
}

TEST_F(UpdateWindowTest, ProgressBarsTakeSmallRangesAsTheyAre) {
  // With FALSE as wParam, PBM_GETRANGE returns the upper limit.
  auto range_of = [&](int id) { return ::SendMessageW(Item(id), PBM_GETRANGE, FALSE, 0); };
  auto position_of = [&](int id) { return ::SendMessageW(Item(id), PBM_GETPOS, 0, 0); };
  window_->SetProgressMax(Bar::Total, 10);
  window_->SetProgressPosition(Bar::Total, 4);
  EXPECT_EQ(range_of(kTotalProgress), 10);
  EXPECT_EQ(position_of(kTotalProgress), 4);
  // The two bars are independent: setting the total must leave the file's bar where it was.
  EXPECT_EQ(position_of(kFileProgress), 0);
  EXPECT_EQ(::SendMessageW(Item(kTotalProgress), PBM_GETBARCOLOR, 0, 0), RGB(0, 128, 0));
}

// Both windows draw the bars' border flat in clWindowFrame (black), not the system's grey.
TEST_F(UpdateWindowTest, TheBarsHaveAFlatBlackBorder) {
  ::ShowWindow(hwnd_, SW_SHOWNOACTIVATE);
  for (int id : {kTotalProgress, kFileProgress}) {
    ::RedrawWindow(Item(id), nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE | RDW_UPDATENOW);
    // The window DC covers the border too, with (0,0) at the control's outer corner; a client DC
    // would start inside the border.
    HDC dc = ::GetWindowDC(Item(id));
    // Two points of the top edge: the corner and one well inside the bar's 853 pixels, so a border
    // drawn only in part is noticed.
    const COLORREF corner = ::GetPixel(dc, 0, 0), middle = ::GetPixel(dc, 400, 0);
    ::ReleaseDC(Item(id), dc);
    if (corner == CLR_INVALID) GTEST_SKIP() << "pixels cannot be read back here";
    EXPECT_EQ(corner, RGB(0, 0, 0)) << id;
    EXPECT_EQ(middle, RGB(0, 0, 0)) << id;
  }
}

// Where Tahoma is missing a wider font stands in; a caption that would be clipped gets a
// narrower one.
TEST_F(UpdateWindowTest, CaptionsFitTheirButtons) {
  HDC dc = ::GetDC(hwnd_);
  for (int id : {kUpdateButton, kMkrelButton, kMkverButton, kGenxmlButton}) {
    const std::wstring caption = platform::Widen(TextOf(Item(id)));
    // The button's own font is measured, since a button may have been given a narrower one than
    // the others. The DC's earlier font is put back before the DC is released.
    HGDIOBJ old = ::SelectObject(dc, window_->FontOf(Item(id)));
    SIZE extent{};
    ::GetTextExtentPoint32W(dc, caption.c_str(), static_cast<int>(caption.size()), &extent);
    ::SelectObject(dc, old);
    // At least 6 pixels of the width stay free for the button's edges: a caption on a 75 pixel
    // button may be 69 wide.
    EXPECT_LE(extent.cx, BoxOf(hwnd_, id).width - 6) << TextOf(Item(id));
  }
  ::ReleaseDC(hwnd_, dc);
}

TEST_F(UpdateWindowTest, BusyCursorOverTheWindow) {
  // The lParam of WM_SETCURSOR: the hit-test code in the low word, the mouse message in the high
  // one.
  const LPARAM over_client = MAKELPARAM(HTCLIENT, WM_MOUSEMOVE);
  window_->SetBusyCursor(true);
  // TRUE says that the window has set the cursor itself and that no further processing should
  // change it.
  EXPECT_EQ(::SendMessageW(hwnd_, WM_SETCURSOR, reinterpret_cast<WPARAM>(hwnd_), over_client), TRUE);
  // LoadCursorW returns the same shared handle for a system cursor each time, so the handles can
  // be compared.
  EXPECT_EQ(::GetCursor(), ::LoadCursorW(nullptr, IDC_WAIT));
  window_->SetBusyCursor(false);
  ::SendMessageW(hwnd_, WM_SETCURSOR, reinterpret_cast<WPARAM>(hwnd_), over_client);
  EXPECT_EQ(::GetCursor(), ::LoadCursorW(nullptr, IDC_ARROW));
}

TEST_F(UpdateWindowTest, FormShowRunsOnceTheWindowIsShown) {
  Events events;
  bool visible = false;
  events.on_show = [&] {
    visible = ::IsWindowVisible(hwnd_);
    // The request marks the end for the loop and does not cut the handler short: the entry added
    // after it has to appear in the list.
    window_->RequestQuit();
    events.calls.push_back("after the quit request");  // the handler goes on
  };
  EXPECT_EQ(window_->Run(events), 0);
  EXPECT_TRUE(visible);
  EXPECT_EQ(events.calls, (std::vector<std::string>{"FormShow", "after the quit request"}));
}

// BM_CLICK is posted, so the clicks wait in the queue until FormShow has returned and the loop
// takes them in order. The update button comes last because its handler asks to quit.
TEST_F(UpdateWindowTest, ClicksReachTheirHandlers) {
  Events events;
  events.on_show = [&] {
    window_->SetAdminPanelVisible(true);
    for (int id : {kMkrelButton, kMkverButton, kGenxmlButton, kUpdateButton})
      ::PostMessageW(Item(id), BM_CLICK, 0, 0);
  };
  events.on_update = [&] { window_->RequestQuit(); };
  EXPECT_EQ(window_->Run(events), 0);
  EXPECT_EQ(events.calls,
            (std::vector<std::string>{"FormShow", "mkrelClick", "mkverClick", "genxmlClick", "updateClick"}));
}

TEST_F(UpdateWindowTest, ProcessMessagesLetsHandlersRunInsideAnOperation) {
  Events events;
  events.on_show = [&] {
    window_->SetAdminPanelVisible(true);
    ::PostMessageW(Item(kMkverButton), BM_CLICK, 0, 0);
    ::PostQuitMessage(0);  // taken by the inner pump, honoured by the loop afterwards
    // The inner pump runs the click at once, which is why mkverClick stands between FormShow and
    // its end. It also takes WM_QUIT out of the queue, so the window has to remember it, or the
    // outer loop would wait for a message that has already been consumed.
    window_->ProcessMessages();
    events.calls.push_back("FormShow ends");
  };
  EXPECT_EQ(window_->Run(events), 0);
  EXPECT_EQ(events.calls, (std::vector<std::string>{"FormShow", "mkverClick", "FormShow ends"}));
  EXPECT_TRUE(window_->QuitRequested());
}

TEST_F(UpdateWindowTest, ErrorsEscapingHandlersAreShownAndTheLoopGoesOn) {
  // With the variable set the errors go to stderr; a message box would hold up the test until
  // somebody closed it.
  test::ScopedEnv no_boxes("UPDATENORV_NO_GUI_ERRORS", "1");
  Events events;
  events.on_show = [&] {
    ::PostMessageW(Item(kUpdateButton), BM_CLICK, 0, 0);
    // The click was posted before this throw, so updateClick runs only if the loop outlives the
    // exception.
    throw std::runtime_error("show failed");
  };
  events.on_update = [&] {
    // Asked for before the throw, as nothing after it runs, and without the request Run() would
    // not return.
    window_->RequestQuit();
    throw std::runtime_error("\xD0\xBE\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0");  // "ошибка"
  };
  StderrCapture err;
  EXPECT_EQ(window_->Run(events), 0);
  EXPECT_EQ(events.calls, (std::vector<std::string>{"FormShow", "updateClick"}));
  const std::string caption = "\xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0";  // "Ошибка"
  // Each error is written as the caption, a colon, the text and a line break, in the order in
  // which they were thrown.
  EXPECT_EQ(err.Text(), caption + ": show failed\n" + caption +
                            ": \xD0\xBE\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0\n");
}

TEST_F(UpdateWindowTest, ClosingTheWindowEndsTheLoop) {
  Events events;
  events.on_show = [&] { ::PostMessageW(hwnd_, WM_CLOSE, 0, 0); };
  EXPECT_EQ(window_->Run(events), 0);
  // The window is destroyed by now and hwnd_ is stale; Handle() reports this with a null pointer.
  EXPECT_EQ(window_->Handle(), nullptr);
}

// A close asked for while a handler works (it pumps messages, as downloads and hashing do):
// the window stays until the handler returns; the handler sees CloseRequested() meanwhile.
TEST_F(UpdateWindowTest, AClosingWindowWaitsForTheRunningHandler) {
  // The loop has to end both ways: when the logic asks to quit after noticing the close, and when
  // it just returns and leaves the end to the pending close.
  for (bool logic_quits : {true, false}) {
    // A fresh window for each pass, since the one before it was closed.
    window_ = std::make_unique<UpdateWindow>();
    hwnd_ = window_->Handle();
    Events events;
    // The starting values are the opposite of what is expected, so a handler that does not run
    // fails the checks.
    bool requested_before = true, requested = false, visible = false;
    events.on_show = [&] {
      requested_before = window_->CloseRequested();
      ::PostMessageW(hwnd_, WM_CLOSE, 0, 0);  // as the title bar's close does
      // The posted close is awaited for at most 200 rounds of 5 ms, about a second, so a window
      // that misses it fails the test and does not hang it.
      for (int i = 0; i < 200 && !window_->CloseRequested(); ++i) {
        window_->ProcessMessages();
        ::Sleep(5);
      }
      requested = window_->CloseRequested();
      // Pumped once more after the close was noticed: even then the window must not be destroyed
      // under the running handler.
      window_->ProcessMessages();
      visible = window_->Handle() != nullptr && ::IsWindowVisible(hwnd_);
      window_->AppendLog("stopped");
      if (logic_quits) window_->RequestQuit();  // the logic stopped at a safe point
    };
    EXPECT_EQ(window_->Run(events), 0) << logic_quits;
    EXPECT_FALSE(requested_before) << logic_quits;
    EXPECT_TRUE(requested) << logic_quits;
    EXPECT_TRUE(visible) << "neither hidden nor destroyed while the handler runs";
    EXPECT_TRUE(window_->QuitRequested());
  }
}

TEST_F(UpdateWindowTest, AdminCaptionIsKept) {
  window_->SetAdminCaption("\xD0\x93\xD0\xBE\xD1\x82\xD0\xBE\xD0\xB2\xD0\xBE");  // "Готово"
  EXPECT_EQ(window_->AdminCaption(), L"\x0413\x043E\x0442\x043E\x0432\x043E");
  // An empty caption replaces the earlier one like any other text.
  window_->SetAdminCaption("");
  EXPECT_EQ(window_->AdminCaption(), L"");
}

// The table of view cases, read back from the Win32 controls.
class Win32Probe : public test::ViewProbe {
 public:
  // window_ is declared before hwnd_ and so is built first, which this initialiser relies on.
  Win32Probe() : hwnd_(window_.Handle()) {}
  UpdateView& View() override { return window_; }
  std::vector<std::string> LogLines() override {
    const std::string text = TextOf(::GetDlgItem(hwnd_, kLogMemo));
    std::vector<std::string> lines;
    // Splits at CR LF: "a\r\nb" gives "a" and "b". An empty log gives one empty line, because the
    // last piece is added before the loop ends. There `end` is npos, and substr takes all that is
    // left.
    for (size_t start = 0;;) {
      const size_t end = text.find("\r\n", start);
      lines.push_back(text.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 2;
    }
    return lines;
  }
  double Filled(Bar bar) override {
    HWND control = ::GetDlgItem(hwnd_, bar == Bar::Total ? kTotalProgress : kFileProgress);
    PBRANGE range{};
    ::SendMessageW(control, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
    const auto position = ::SendMessageW(control, PBM_GETPOS, 0, 0);
    // The filled share of the bar, whatever its range: position 4 in 0 to 10 gives 0.4. The range
    // must not be empty, as its length is the divisor.
    return double(position - range.iLow) / (range.iHigh - range.iLow);
  }
  std::optional<bool> UpdateEnabled() override {
    return ::IsWindowEnabled(::GetDlgItem(hwnd_, kUpdateButton)) != FALSE;
  }
  std::optional<bool> AdminPanelVisible() override {
    for (int id : {kMkrelButton, kMkverButton, kGenxmlButton}) {
      // The button's own style is read, because IsWindowVisible would also say no while the window
      // around it is hidden. One hidden button is enough to count the panel as hidden.
      if (!(::GetWindowLongW(::GetDlgItem(hwnd_, id), GWL_STYLE) & WS_VISIBLE)) return false;
    }
    return true;
  }
  std::optional<std::string> AdminCaption() override { return Narrow(window_.AdminCaption()); }
  std::string StatusText() override {
    HWND status = ::GetDlgItem(hwnd_, kStatusBar);
    // The low word of the answer is the length; the high word tells how the text is drawn. Part 1
    // is the second part of the bar, to the right of the narrow first one.
    std::wstring text(LOWORD(::SendMessageW(status, SB_GETTEXTLENGTHW, 1, 0)), L'\0');
    ::SendMessageW(status, SB_GETTEXTW, 1, reinterpret_cast<LPARAM>(text.data()));
    return Narrow(text);
  }
  // Runs `handler` as the update button's click and returns what the window reported for an
  // exception that escaped it, as "caption: text"; an empty result means that no error was shown.
  std::string ErrorShownFor(const std::function<void()>& handler) override {
    test::ScopedEnv no_boxes("UPDATENORV_NO_GUI_ERRORS", "1");
    test::CallingEvents events;
    events.action = handler;
    window_.SetEvents(&events);
    StderrCapture err;
    // The button is enabled first, as an earlier case may have left it disabled. The command is
    // sent and not posted, so the handler has finished when the call returns.
    HWND button = ::GetDlgItem(hwnd_, kUpdateButton);
    ::EnableWindow(button, TRUE);
    ::SendMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(kUpdateButton, BN_CLICKED),
                   reinterpret_cast<LPARAM>(button));
    // `events` lives on this function's stack, so the window must let go of it before the return.
    window_.SetEvents(nullptr);
    std::string text = err.Text();
    // One line break ends the report and is not part of the text.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  UpdateWindow window_;
  HWND hwnd_;
};

TEST(ViewCases, Win32Window) {
  // Checked before the probe is made, because its constructor already creates the window.
  if (::GetSystemMetrics(SM_CXSCREEN) == 0) GTEST_SKIP() << "no display";
  Win32Probe probe;
  test::RunViewCases(probe);
}

TEST(BatchApplicationWin, ShowsOnlyErrorsAndAnswersNo) {
  test::ScopedEnv no_boxes("UPDATENORV_NO_GUI_ERRORS", "1");
  int argc = 0;
  auto app = CreateUiApplication(argc, nullptr, AppMode::kBatch);
  // Batch mode must not create the window, so it can run without a display; the view is used
  // through the common interface.
  EXPECT_EQ(dynamic_cast<UpdateWindow*>(app.get()), nullptr);
  UpdateView& view = app->View();
  view.AppendLog("nobody sees this");
  // The question gets its answer without anybody being asked, so a batch run cannot stall on it,
  // and the answer is the one that changes nothing.
  EXPECT_FALSE(view.AskYesNo("title", "question"));
  StderrCapture err;
  view.ShowError("Caption", "text");
  EXPECT_EQ(err.Text(), "Caption: text\n");
}

}  // namespace
}  // namespace norv::ui::win32
