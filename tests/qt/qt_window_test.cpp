// The Qt update window on the offscreen platform: layout, captions, what the buttons call,
// how errors and quits behave, and the application object's loop.
#include <QAbstractButton>
#include <QApplication>
#include <QFontDatabase>
#include <QFrame>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "support/view_cases.h"
#include "ui/console/console_view.h"
#include "ui/qt/qt_application.h"
#include "ui/qt/update_window.h"
#include "ui/ui_application.h"

namespace norv::ui {
namespace {

// One QApplication for the whole program, made on first use (gtest_main owns main()).
QApplication& App() {
  // QApplication keeps a reference to argc and uses argv for its whole life, so all three are
  // static; locals would dangle after the first call.
  static int argc = 1;
  static char name[] = "norv_qt_tests";
  static char* argv[] = {name, nullptr};
  // Qt allows one application object per process, so an existing instance is taken over, and it
  // must already be a QApplication for the cast to hold. The object is never deleted, so it
  // outlives every window the tests make.
  static QApplication* app = QApplication::instance()
                                 ? static_cast<QApplication*>(QApplication::instance())
                                 : new QApplication(argc, argv);
  return *app;
}

// Finds a control by its object name at any depth. A missing or differently typed control throws
// with its name, so callers can use the result without a null check and the test fails with a
// readable message.
template <typename T>
T* Child(QWidget& window, const char* name) {
  T* child = window.findChild<T*>(name);
  if (!child) throw std::runtime_error(std::string("no control ") + name);
  return child;
}

// Adds up the offsets of all parents between the control and the window, which must be one of its
// ancestors. A control at (1, 1) in a panel at (0, 271) gives (1, 272).
QRect InWindow(QWidget& window, QWidget* control) {
  return QRect(control->mapTo(&window, QPoint(0, 0)), control->size());
}

// Counts the paint events a widget gets, to tell a repaint done at once from a scheduled one.
class PaintCounter : public QObject {
 public:
  // Qt drops the filter by itself when this object is destroyed. For a scrolling widget pass its
  // viewport, because that is where the content is painted.
  explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
  // Returning false passes the event on, so the widget still paints as usual while it is being
  // counted.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
  int paints = 0;
};

// Notes which handlers the window calls, in order. The name is stored before on_call runs, so a
// handler that throws still appears in calls.
struct Recording : WindowEvents {
  std::vector<std::string> calls;
  std::function<void(const std::string&)> on_call;
  void Call(const std::string& name) {
    calls.push_back(name);
    if (on_call) on_call(name);
  }
  void FormShow() override { Call("FormShow"); }
  void updateClick() override { Call("updateClick"); }
  void genxmlClick() override { Call("genxmlClick"); }
  void mkverClick() override { Call("mkverClick"); }
  void mkrelClick() override { Call("mkrelClick"); }
};

// What a message box showed, copied out while it was open. If no box came up, shown stays false
// and the rest keeps its defaults.
struct BoxSeen {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QStringList buttons;  // captions without their '&' marks
  bool shown = false;
};

// Answers the next modal message box with `button` once it is up, noting what it showed.
void AnswerNextBox(QMessageBox::StandardButton button, BoxSeen* seen) {
  // Returns at once, so it must be called before the code that opens the box: that code blocks in
  // the box's own event loop, and only there does this timer get to fire.
  auto* poll = new QTimer(&App());
  poll->setInterval(5);
  QObject::connect(poll, &QTimer::timeout, [poll, button, seen] {
    // The result is null while no modal widget is up, and the cast gives null for one that is not
    // a message box; either way the next tick, 5 ms later, tries again.
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    // Everything is copied before the click, since the click ends the box and it may be gone
    // afterwards.
    seen->title = box->windowTitle();
    seen->text = box->text();
    seen->icon = box->icon();
    for (QAbstractButton* b : box->buttons()) seen->buttons << b->text().remove('&');
    seen->shown = true;
    // Stopped before the click, so that this poll cannot answer a second box. deleteLater() is
    // used because the timer is still inside its own signal here.
    poll->stop();
    poll->deleteLater();
    // The box must offer this button, because button() returns null for one it does not have.
    box->button(button)->click();
  });
  poll->start();
}

// Gives each test a fresh window whose handlers and errors are recorded. Members are destroyed in
// reverse order, so window_ goes first, while the events_ and errors_ it refers to still exist.
class UpdateWindowTest : public ::testing::Test {
 protected:
  UpdateWindowTest() { App(); }
  void SetUp() override {
    window_.emplace();
    window_->SetEvents(&events_);
    // Errors are collected as "caption: text" instead of opening a modal box, which would block
    // the test until someone answered it.
    window_->SetErrorPresenter([this](const std::string& caption, const std::string& text) {
      errors_.push_back(caption + ": " + text);
    });
  }
  // One pass over the pending events lets the show, layout and first paint happen before a test
  // measures anything.
  void Show() {
    window_->show();
    QCoreApplication::processEvents();
  }
  UpdateWindow& W() { return *window_; }

  Recording events_;
  std::vector<std::string> errors_;
  // Optional because members are built before the constructor's body calls App(), and a widget
  // needs a QApplication first. It also lets a test destroy the window early.
  std::optional<UpdateWindow> window_;
};

// Fixes the window's look down to the pixel. The rows fill the height without gaps: 35 + 236 + 47
// + 23 = 341. Changing one height means changing the tops of the rows below it too.
TEST_F(UpdateWindowTest, LaysOutTheControlsWithTheAdminPanelShown) {
  W().SetAdminPanelVisible(true);
  Show();
  EXPECT_EQ(W().windowTitle(), QString::fromUtf8("Обновление"));
  EXPECT_EQ(W().size(), QSize(947, 341));
  EXPECT_EQ(W().font().pointSize(), 8);
  // Tahoma is not installed on every system; without it the window has to use the application's
  // own font family.
  EXPECT_EQ(W().font().family(), QFontDatabase::hasFamily("Tahoma") ? QString("Tahoma")
                                                                      : QApplication::font().family());

  const struct {
    const char* name;
    QRect rect;  // in the window's client area
  } layout[] = {
      {"AdminPanel", {0, 0, 947, 35}},
      {"mkrel", {4, 5, 75, 25}},
      {"mkver", {85, 4, 75, 25}},
      {"genxml", {166, 4, 75, 25}},
      {"LogMemo", {0, 35, 947, 236}},
      {"Panel1", {0, 271, 947, 47}},
      {"update", {1, 272, 90, 45}},
      {"Panel2", {91, 272, 855, 45}},
      {"TotalProgress", {92, 273, 853, 21}},
      {"FileSPProgress", {92, 294, 853, 21}},
      {"dxRibbonStatusBar1", {0, 318, 947, 23}},
  };
  for (const auto& control : layout)
    EXPECT_EQ(InWindow(W(), Child<QWidget>(W(), control.name)), control.rect) << control.name;

  const struct {
    const char* name;
    const char* caption;
  } captions[] = {
      {"mkrel", "Relese"}, {"mkver", "VERSION.XML"}, {"genxml", "UPDATE.XML"}, {"update", "Обновить"}};
  for (const auto& button : captions)
    EXPECT_EQ(Child<QPushButton>(W(), button.name)->text(), QString::fromUtf8(button.caption));

  auto* log = Child<QPlainTextEdit>(W(), "LogMemo");
  EXPECT_TRUE(log->isReadOnly());
  EXPECT_FALSE(log->focusPolicy() & Qt::TabFocus);
  EXPECT_TRUE(log->toPlainText().isEmpty());
  EXPECT_EQ(log->frameShadow(), QFrame::Sunken);

  for (const char* name : {"TotalProgress", "FileSPProgress"}) {
    auto* bar = Child<QProgressBar>(W(), name);
    EXPECT_FALSE(bar->isTextVisible()) << name;
    EXPECT_EQ(bar->value(), 0) << name;
  }

  auto* status = Child<QStatusBar>(W(), "dxRibbonStatusBar1");
  // Only direct children are wanted, so labels nested deeper in the bar do not upset the count or
  // the indexes used below.
  const QList<QLabel*> panels = status->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
  ASSERT_EQ(panels.size(), 2);
  EXPECT_EQ(panels[0]->width(), 60);
  EXPECT_TRUE(panels[0]->text().isEmpty());
  EXPECT_TRUE(panels[1]->text().isEmpty());
  // The second shows the status text across the rest of the bar; a long one is cut at the
  // window's edge and the window keeps its size.
  W().SetStatusText("Файл 57 из 305 · " + std::string(300, 'x'));
  // Lets any layout work caused by the long text finish before the widths are read.
  QCoreApplication::processEvents();
  EXPECT_TRUE(panels[1]->isVisible());
  // The first panel takes 60 of the 947 pixels, which leaves 887 less margins and spacing, so the
  // limit of 800 leaves some slack.
  EXPECT_GT(panels[1]->width(), 800);
  EXPECT_EQ(W().size(), QSize(947, 341));
  W().SetStatusText("");

  // The caption starts empty and is centred across the whole panel.
  auto* caption = Child<QLabel>(W(), "AdminPanelCaption");
  EXPECT_TRUE(caption->text().isEmpty());
  W().SetAdminCaption("Готово");
  EXPECT_EQ(caption->text(), QString::fromUtf8("Готово"));
  EXPECT_EQ(caption->alignment(), Qt::AlignCenter);
  EXPECT_EQ(InWindow(W(), caption).center(), QRect(0, 0, 947, 35).center());

  // A picture for a person to look at, with a little content; and its colours checked.
  W().AppendLog("Начало обновления");
  W().AppendLog("Загрузка файла Tamrik.exe");
  W().SetProgressMax(Bar::Total, 10);
  W().SetProgressPosition(Bar::Total, 5);
  W().SetProgressMax(Bar::File, 100);
  W().SetProgressPosition(Bar::File, 100);
  // grab() renders the widgets themselves, so this works without a real screen. The pixel
  // positions below equal window coordinates only at a device pixel ratio of 1.
  const QImage image = W().grab().toImage();
  const std::string png = std::string(NORV_BUILD_DIR) + "/window-admin.png";
  EXPECT_TRUE(image.save(QString::fromStdString(png))) << png;
  const QColor face = W().palette().color(QPalette::Window);
  // Total stands at 5 of 10, so about 426 of its 853 pixels are filled, ending near x = 518. That
  // puts x = 100 inside the green part and x = 892 behind it, while the file bar at 100 of 100 is
  // green there too. Adding 10 to the top hits the middle of a 21-pixel bar.
  EXPECT_EQ(image.pixelColor(100, 273 + 10), QColor(0x00, 0x80, 0x00)) << "clGreen bar";
  EXPECT_EQ(image.pixelColor(92, 273 + 10), QColor(Qt::black)) << "clWindowFrame border";
  EXPECT_EQ(image.pixelColor(92 + 800, 273 + 10), face) << "clBtnFace behind the bar";
  EXPECT_EQ(image.pixelColor(92 + 800, 294 + 10), QColor(0x00, 0x80, 0x00)) << "full file bar";
  // The point (600, 185) lies well below and to the right of the two short log lines, so it shows
  // plain background.
  EXPECT_EQ(image.pixelColor(600, 35 + 150), face) << "clBtnFace log background";
}

// The table of view cases, read back from the Qt window's widgets.
class QtProbe : public test::ViewProbe {
 public:
  QtProbe() {
    window_.SetErrorPresenter([this](const std::string& caption, const std::string& text) {
      errors_.push_back(caption + ": " + text);
    });
    window_.show();
    QCoreApplication::processEvents();
  }
  UpdateView& View() override { return window_; }
  std::vector<std::string> LogLines() override {
    std::vector<std::string> lines;
    // Splitting an empty text gives one empty string, so an empty log reads as a single empty
    // line, not as no lines.
    for (const QString& line : Child<QPlainTextEdit>(window_, "LogMemo")->toPlainText().split('\n'))
      lines.push_back(line.toStdString());
    return lines;
  }
  // The filled share from 0 to 1, measured against the widget's own range, so the cases need not
  // know how the window scales it: a quarter gives 0.25 whatever the maximum. The range must not
  // be empty.
  double Filled(Bar bar) override {
    auto* widget = Child<QProgressBar>(window_, bar == Bar::Total ? "TotalProgress" : "FileSPProgress");
    return double(widget->value() - widget->minimum()) / (widget->maximum() - widget->minimum());
  }
  std::optional<bool> UpdateEnabled() override { return Child<QPushButton>(window_, "update")->isEnabled(); }
  std::optional<bool> AdminPanelVisible() override { return Child<QWidget>(window_, "AdminPanel")->isVisible(); }
  std::optional<std::string> AdminCaption() override {
    return Child<QLabel>(window_, "AdminPanelCaption")->text().toStdString();
  }
  std::string StatusText() override {
    return Child<QLabel>(window_, "dxRibbonStatusBar1Panel2")->text().toStdString();
  }
  // Runs the handler as if the update button had been clicked and returns the one error the window
  // presented. Any other number comes back as text such as "(0 errors)", so a comparison fails
  // with a telling value.
  std::string ErrorShownFor(const std::function<void()>& handler) override {
    test::CallingEvents events;
    events.action = handler;
    window_.SetEvents(&events);
    errors_.clear();
    window_.Fire(&WindowEvents::updateClick);
    // The events object is local, so the window has to let go of it before this method returns.
    window_.SetEvents(nullptr);
    return errors_.size() == 1 ? errors_[0] : "(" + std::to_string(errors_.size()) + " errors)";
  }

 private:
  QApplication& app_ = App();  // before the window
  UpdateWindow window_;
  std::vector<std::string> errors_;
};

TEST(ViewCases, QtWindow) {
  QtProbe probe;
  test::RunViewCases(probe);
}

TEST_F(UpdateWindowTest, TheWindowHasTheProgramsIcon) {
  const QIcon icon = W().windowIcon();
  ASSERT_FALSE(icon.isNull());
  // An icon can be non-null and still have no picture that loads, so its sizes are checked as
  // well.
  EXPECT_FALSE(icon.availableSizes().isEmpty());
}

TEST_F(UpdateWindowTest, CaptionsFitTheirButtons) {
  W().SetAdminPanelVisible(true);
  Show();
  for (const char* name : {"mkrel", "mkver", "genxml", "update"}) {
    auto* button = Child<QPushButton>(W(), name);
    // Six pixels are kept free for the button's edges: a 75-pixel button leaves 69 for its
    // caption.
    EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text()), button->width() - 6) << name;
  }
}

TEST_F(UpdateWindowTest, TheLogTakesTheHiddenAdminPanelsPlace) {
  Show();
  EXPECT_FALSE(Child<QWidget>(W(), "AdminPanel")->isVisible());
  // With the panel hidden the log gains its 35 pixels, 236 + 35 = 271, and its lower edge stays
  // where it was.
  EXPECT_EQ(InWindow(W(), Child<QWidget>(W(), "LogMemo")), QRect(0, 0, 947, 271));
  W().SetAdminPanelVisible(true);  // laid out at once, without waiting for the loop
  EXPECT_EQ(InWindow(W(), Child<QWidget>(W(), "LogMemo")), QRect(0, 35, 947, 236));
}

TEST_F(UpdateWindowTest, EachButtonCallsItsHandler) {
  W().SetAdminPanelVisible(true);
  Show();
  const struct {
    const char* button;
    const char* handler;
  } cases[] = {{"update", "updateClick"},
               {"genxml", "genxmlClick"},
               {"mkver", "mkverClick"},
               {"mkrel", "mkrelClick"}};
  for (const auto& c : cases) {
    // Cleared for each button, so the comparison also catches a click that reaches two handlers or
    // the same one twice.
    events_.calls.clear();
    Child<QPushButton>(W(), c.button)->click();
    EXPECT_EQ(events_.calls, std::vector<std::string>{c.handler}) << c.button;
  }

  events_.calls.clear();
  W().SetUpdateEnabled(false);
  // click() does nothing on a disabled button, just like a user's click, so the list stays empty.
  Child<QPushButton>(W(), "update")->click();
  EXPECT_TRUE(events_.calls.empty());
  W().SetUpdateEnabled(true);
  Child<QPushButton>(W(), "update")->click();
  EXPECT_EQ(events_.calls, std::vector<std::string>{"updateClick"});
}

TEST_F(UpdateWindowTest, AnErrorEscapingAHandlerIsShownAndTheWindowGoesOn) {
  W().SetAdminPanelVisible(true);
  Show();
  // One handler throws a standard exception, whose text must be shown, and one throws an int,
  // which carries no text and must give the general message. The update click that follows throws
  // nothing and shows that clicks still get through.
  events_.on_call = [](const std::string& name) {
    if (name == "mkverClick") throw std::runtime_error("Нет доступа к файлу");
    if (name == "genxmlClick") throw 42;
  };
  Child<QPushButton>(W(), "mkver")->click();
  Child<QPushButton>(W(), "genxml")->click();
  Child<QPushButton>(W(), "update")->click();
  EXPECT_EQ(errors_, (std::vector<std::string>{"Ошибка: Нет доступа к файлу",
                                                "Ошибка: Неизвестная ошибка"}));
  EXPECT_EQ(events_.calls, (std::vector<std::string>{"mkverClick", "genxmlClick", "updateClick"}));
  EXPECT_TRUE(W().isVisible());
}

TEST_F(UpdateWindowTest, TheDefaultErrorPresenterIsAnErrorBox) {
  // The fixture's window has a recording presenter, so a separate one is needed to see the
  // built-in box.
  UpdateWindow window;  // without a replaced presenter
  Recording events;
  events.on_call = [](const std::string&) { throw std::runtime_error("сбой"); };
  window.SetEvents(&events);
  window.show();
  BoxSeen seen;
  // Set up before the click, which does not return until the box has been answered.
  AnswerNextBox(QMessageBox::Ok, &seen);
  Child<QPushButton>(window, "update")->click();
  EXPECT_TRUE(seen.shown);
  EXPECT_EQ(seen.title, QString::fromUtf8("Ошибка"));
  EXPECT_EQ(seen.text, QString::fromUtf8("сбой"));
  EXPECT_EQ(seen.icon, QMessageBox::Critical);
}

TEST_F(UpdateWindowTest, AsksWithAQuestionBoxAndReturnsTheAnswer) {
  Show();
  for (auto [button, expected] : {std::pair{QMessageBox::Yes, true}, std::pair{QMessageBox::No, false}}) {
    BoxSeen seen;
    AnswerNextBox(button, &seen);
    EXPECT_EQ(W().AskYesNo("Выполнить обновление", "Модуль нуждается в обновлении."), expected);
    EXPECT_EQ(seen.title, QString::fromUtf8("Выполнить обновление"));
    EXPECT_EQ(seen.text, QString::fromUtf8("Модуль нуждается в обновлении."));
    EXPECT_EQ(seen.icon, QMessageBox::Question);
  }
}

TEST_F(UpdateWindowTest, LogLinesAndProgressArePaintedAtOnceWithoutTheLoop) {
  Show();
  auto* log = Child<QPlainTextEdit>(W(), "LogMemo");
  auto* bar = Child<QProgressBar>(W(), "TotalProgress");
  PaintCounter log_paints(log->viewport());
  PaintCounter bar_paints(bar);
  // No events are processed between here and the check. A repaint that was only scheduled would
  // wait for the loop and leave the count at 0; Show() has already used up the earlier paints.
  for (int i = 1; i <= 100; ++i) W().AppendLog("строка " + std::to_string(i));
  EXPECT_GT(log_paints.paints, 0);
  EXPECT_TRUE(log->toPlainText().startsWith(QString::fromUtf8("строка 1\nстрока 2\n")));
  EXPECT_TRUE(log->toPlainText().endsWith(QString::fromUtf8("строка 99\nстрока 100")));
  // Without overflow both value and maximum would be 0, and the next check would pass without any
  // scrolling.
  EXPECT_GT(log->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum());

  W().SetProgressMax(Bar::Total, 4);
  W().SetProgressPosition(Bar::Total, 1);
  EXPECT_GT(bar_paints.paints, 0);
  // Compares the ratio, 1 of 4, and not the raw numbers, so the widget may use a finer range of
  // its own.
  EXPECT_EQ(bar->value() * 4, bar->maximum());
}

TEST_F(UpdateWindowTest, TheBusyCursorStaysBalanced) {
  // Qt keeps override cursors on a stack. Had the window pushed one for each call, a single
  // SetBusyCursor(false) would leave the other behind; two requests must count as one.
  W().SetBusyCursor(true);
  W().SetBusyCursor(true);
  ASSERT_NE(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
  W().SetBusyCursor(false);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  // A further release with nothing held must change nothing.
  W().SetBusyCursor(false);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  W().SetBusyCursor(true);
  window_.reset();  // a window closed while busy gives the cursor back
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// Runs the loop with a watchdog, so that a quit that never comes fails instead of hanging.
int RunWithWatchdog(UiApplication& app, WindowEvents& events) {
  // Exit code 99 after 30 seconds cannot be mistaken for the 0 that callers expect. The timer is
  // local, so an early return cancels it.
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  watchdog.start(30000);
  return app.Run(events);
}

class QtApplicationTest : public ::testing::Test {
 protected:
  QtApplicationTest() { App(); }
  QtApplication app_{"UpdateNorv"};
  Recording events_;
};

// The handler asks to quit first and appends its line afterwards, so finding that line in the log
// shows that the handler ran to its end.
TEST_F(QtApplicationTest, ShowsTheWindowThenRunsFormShowOnceAndQuitsWhenAsked) {
  bool visible_at_show = false;
  events_.on_call = [&](const std::string& name) {
    if (name != "FormShow") return;
    // isVisible() is true as soon as show() has been called; isExposed() adds that the window
    // system has really put the window up.
    visible_at_show = app_.Window().isVisible() && app_.Window().windowHandle()->isExposed();
    app_.View().RequestQuit();
    // The request does not stop the handler that makes it.
    app_.View().ProcessMessages();
    app_.View().AppendLog("после запроса");
  };
  EXPECT_EQ(RunWithWatchdog(app_, events_), 0);
  EXPECT_EQ(events_.calls, std::vector<std::string>{"FormShow"});
  EXPECT_TRUE(visible_at_show);
  EXPECT_EQ(Child<QPlainTextEdit>(app_.Window(), "LogMemo")->toPlainText(),
            QString::fromUtf8("после запроса"));
}

TEST_F(QtApplicationTest, AFailingFormShowIsReportedAndAQuitItAskedForStillHappens) {
  std::vector<std::string> errors;
  app_.Window().SetErrorPresenter(
      [&](const std::string& caption, const std::string& text) { errors.push_back(caption + ": " + text); });
  events_.on_call = [&](const std::string&) {
    app_.View().RequestQuit();
    throw std::runtime_error("Ошибка подключения: refused");
  };
  EXPECT_EQ(RunWithWatchdog(app_, events_), 0);
  // The first "Ошибка" is the caption the window adds; all that follows the first colon is the
  // exception's text.
  EXPECT_EQ(errors, std::vector<std::string>{"Ошибка: Ошибка подключения: refused"});
}

TEST_F(QtApplicationTest, AQuestionAskedAfterAQuitRequestStillWaitsForItsAnswer) {
  bool answer = false;
  BoxSeen seen;
  events_.on_call = [&](const std::string& name) {
    if (name == "FormShow") {
      // Queued, so the click comes only after FormShow has returned and the loop is running. The
      // quit and the question then happen in a button handler of their own.
      QTimer::singleShot(0, Child<QPushButton>(app_.Window(), "update"), &QPushButton::click);
      return;
    }
    // The quit is requested and messages are pumped before the box opens. If the pending quit also
    // ended the box's own loop, the question would return without the Yes that the poll is there
    // to give.
    app_.View().RequestQuit();
    app_.View().ProcessMessages();
    AnswerNextBox(QMessageBox::Yes, &seen);
    answer = app_.View().AskYesNo("Выполнить обновление", "?");
  };
  EXPECT_EQ(RunWithWatchdog(app_, events_), 0);
  EXPECT_EQ(events_.calls, (std::vector<std::string>{"FormShow", "updateClick"}));
  EXPECT_TRUE(seen.shown);
  EXPECT_TRUE(answer);
}

TEST_F(QtApplicationTest, ClosingTheWindowEndsTheLoop) {
  events_.on_call = [&](const std::string&) {
    // Nothing calls RequestQuit() here, so a result of 0 can only come from the close; otherwise
    // the watchdog would return 99.
    QTimer::singleShot(0, &app_.Window(), &QWidget::close);
  };
  EXPECT_EQ(RunWithWatchdog(app_, events_), 0);
  EXPECT_FALSE(app_.Window().isVisible());
}

// A close asked for while a handler works (it pumps messages, as downloads and hashing do):
// the window stays until the handler returns; the handler sees CloseRequested() meanwhile.
TEST_F(QtApplicationTest, AClosingWindowWaitsForTheRunningHandler) {
  // The loop has to end both when the handler asks to quit after seeing the close and when it
  // merely returns. Each round has its own application object, because the first one's window ends
  // up closed.
  for (bool logic_quits : {true, false}) {
    QtApplication app("UpdateNorv");
    Recording events;
    // Each flag starts at the value that fails its check, so a handler that never ran cannot pass
    // unnoticed.
    bool requested_before = true, requested = false, visible = false, alive_after_pump = false,
         resized = false;
    events.on_call = [&](const std::string&) {
      requested_before = app.View().CloseRequested();
      QTimer::singleShot(0, &app.Window(), &QWidget::close);  // as the title bar's close does
      // The queued close is delivered by ProcessMessages() inside this handler. The wait is
      // limited to 200 rounds of 5 ms, about a second, so a close that is never noticed fails the
      // test instead of hanging it.
      for (int i = 0; i < 200 && !app.View().CloseRequested(); ++i) {
        app.View().ProcessMessages();
        QThread::msleep(5);
      }
      requested = app.View().CloseRequested();
      // The window grows by 100 pixels, from 947 to 1047, and the log, which spans the full width,
      // has to follow before the handler returns.
      app.Window().resize(1047, 341);  // and it still follows the user's hand
      app.View().ProcessMessages();
      resized = Child<QWidget>(app.Window(), "LogMemo")->width() == 1047;
      visible = app.Window().isVisible();
      app.View().AppendLog("Обновление прервано");
      alive_after_pump = Child<QPlainTextEdit>(app.Window(), "LogMemo")->toPlainText().contains(
          QString::fromUtf8("прервано"));
      if (logic_quits) app.View().RequestQuit();  // the logic stopped at a safe point
    };
    EXPECT_EQ(RunWithWatchdog(app, events), 0) << logic_quits;
    EXPECT_FALSE(requested_before) << logic_quits;
    EXPECT_TRUE(requested) << logic_quits;
    EXPECT_TRUE(visible) << "neither hidden nor destroyed while the handler runs";
    EXPECT_TRUE(resized) << "laid out anew while the handler runs";
    EXPECT_TRUE(alive_after_pump);
    EXPECT_FALSE(app.Window().isVisible()) << "closed once the handler returned";
  }
}

TEST_F(QtApplicationTest, StandardButtonsSpeakRussian) {
  std::vector<BoxSeen> seen(2);
  events_.on_call = [&](const std::string&) {
    // Each answer is set up just before its own box. Two polls running together would both go for
    // the first box.
    AnswerNextBox(QMessageBox::No, &seen[0]);
    app_.View().AskYesNo("Выполнить обновление", "?");
    AnswerNextBox(QMessageBox::Ok, &seen[1]);
    app_.View().ShowError("Ошибка", "сбой");
    app_.View().RequestQuit();
  };
  EXPECT_EQ(RunWithWatchdog(app_, events_), 0);
  // The order of the buttons depends on the platform's style, so they are sorted before the
  // comparison.
  seen[0].buttons.sort();
  EXPECT_EQ(seen[0].buttons, (QStringList{QString::fromUtf8("Да"), QString::fromUtf8("Нет")}));
  EXPECT_EQ(seen[1].buttons, QStringList{"OK"});
}

TEST(CreateUiApplication, PicksTheViewByModeAndDisplay) {
  // Made before the environment is changed: Qt picks its platform when the application object is
  // built, so the cases below affect only the choice of view.
  App();
  int argc = 1;
  char name[] = "UpdateNorv";
  char* argv[] = {name, nullptr};
  const struct {
    AppMode mode;
    const char* display;
    const char* wayland;
    const char* platform;
    const char* expected;
  } cases[] = {
      {AppMode::kBatch, ":0", nullptr, "offscreen", "batch"},
      {AppMode::kWindow, nullptr, nullptr, nullptr, "console"},
      {AppMode::kWindow, "", "", "", "console"},
      {AppMode::kWindow, ":0", nullptr, nullptr, "qt"},
      {AppMode::kWindow, nullptr, "wayland-0", nullptr, "qt"},
      {AppMode::kWindow, nullptr, nullptr, "offscreen", "qt"},
  };
  for (const auto& c : cases) {
    // Keeps nullptr apart from "": the first becomes an empty optional, the second a value that is
    // an empty string. Both must count as having no display.
    auto value = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    test::ScopedEnv display("DISPLAY", value(c.display));
    test::ScopedEnv wayland("WAYLAND_DISPLAY", value(c.wayland));
    test::ScopedEnv platform("QT_QPA_PLATFORM", value(c.platform));
    // Declared after the environment guards, so it is destroyed before they are.
    auto app = CreateUiApplication(argc, argv, c.mode);
    UpdateView& view = app->View();
    // The view's real type tells which application was made; a type not listed gives "other",
    // which matches no case.
    const char* got = dynamic_cast<UpdateWindow*>(&view)  ? "qt"
                      : dynamic_cast<ConsoleView*>(&view) ? "console"
                      : dynamic_cast<BatchView*>(&view)   ? "batch"
                                                          : "other";
    EXPECT_STREQ(got, c.expected) << c.expected;
  }
}

}  // namespace
}  // namespace norv::ui
