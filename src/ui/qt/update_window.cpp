#include "ui/qt/update_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/progress_scale.h"

// The program's icon, compiled into this library (a static library must ask for it).
static void InitWindowResources() { Q_INIT_RESOURCE(update_window); }

namespace norv::ui {

namespace {

// The layout's panels: a one-pixel raised bevel, children laid out inside it.
QFrame* NewPanel(QWidget* parent, const char* name) {
  auto* panel = new QFrame(parent);
  panel->setObjectName(name);
  panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
  panel->setLineWidth(1);
  return panel;
}

QProgressBar* NewProgressBar(QWidget* parent, const char* name) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(name);
  bar->setFixedHeight(21);
  bar->setTextVisible(false);
  bar->setRange(0, 100);
  bar->setValue(0);
  // clGreen bar, flat clWindowFrame border, clBtnFace background, no shadow.
  bar->setStyleSheet(
      "QProgressBar { border: 1px solid #000000; background-color: palette(window); }"
      "QProgressBar::chunk { background-color: #008000; }");
  return bar;
}

// The buttons keep their layout sizes, which fit their captions in Tahoma; a wider
// substitute font is narrowed on the button whose caption would be clipped.
void FitCaption(QPushButton* button) {
  const int room = button->width() - 6;
  const int advance = button->fontMetrics().horizontalAdvance(button->text());
  if (advance <= room) return;
  QFont narrow = button->font();
  // The glyphs' widths round: narrow on until the caption fits (down to 62 %).
  for (int stretch = 100 * room / advance; stretch >= 62; --stretch) {
    narrow.setStretch(stretch);
    if (QFontMetrics(narrow).horizontalAdvance(button->text()) <= room) break;
  }
  button->setFont(narrow);
}

QFont WindowFont() {
  QFont font = QFontDatabase::hasFamily("Tahoma") ? QFont("Tahoma") : QApplication::font();
  font.setPointSize(8);
  return font;
}

}  // namespace

UpdateWindow::UpdateWindow(QWidget* parent)
    : QMainWindow(parent),
      present_error_([this](const std::string& caption, const std::string& text) {
        ShowError(caption, text);
      }) {
  setObjectName("updFrm");
  setWindowTitle(QString::fromUtf8("Обновление"));
  InitWindowResources();
  setWindowIcon(QIcon(":/norv/updateNorv.ico"));
  setFont(WindowFont());

  auto* client = new QWidget(this);
  auto* column = new QVBoxLayout(client);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // AdminPanel: the caption centred across the whole panel, the buttons placed on it.
  admin_panel_ = NewPanel(client, "AdminPanel");
  admin_panel_->setFixedHeight(35);
  auto* caption_row = new QHBoxLayout(admin_panel_);
  caption_row->setContentsMargins(0, 0, 0, 0);
  admin_caption_ = new QLabel(admin_panel_);
  admin_caption_->setObjectName("AdminPanelCaption");
  admin_caption_->setAlignment(Qt::AlignCenter);
  caption_row->addWidget(admin_caption_);
  struct AdminButton {
    const char* name;
    const char* caption;
    int left, top;
    void (WindowEvents::*handler)();
  };
  const AdminButton admin_buttons[] = {
      {"mkrel", "Relese", 4, 5, &WindowEvents::mkrelClick},
      {"mkver", "VERSION.XML", 85, 4, &WindowEvents::mkverClick},
      {"genxml", "UPDATE.XML", 166, 4, &WindowEvents::genxmlClick},
  };
  for (const AdminButton& b : admin_buttons) {
    auto* button = new QPushButton(QString::fromUtf8(b.caption), admin_panel_);
    button->setObjectName(b.name);
    button->setGeometry(b.left, b.top, 75, 25);
    FitCaption(button);
    connect(button, &QPushButton::clicked, this, [this, handler = b.handler] { Fire(handler); });
  }
  admin_panel_->hide();

  log_ = new QPlainTextEdit(client);
  log_->setObjectName("LogMemo");
  log_->setReadOnly(true);
  log_->setFocusPolicy(Qt::ClickFocus);  // not a tab stop
  log_->setFrameStyle(QFrame::WinPanel | QFrame::Sunken);
  QPalette memo_palette = log_->palette();
  memo_palette.setColor(QPalette::Base, memo_palette.color(QPalette::Window));
  log_->setPalette(memo_palette);

  QFrame* panel1 = NewPanel(client, "Panel1");
  panel1->setFixedHeight(47);
  auto* panel1_row = new QHBoxLayout(panel1);
  panel1_row->setContentsMargins(0, 0, 0, 0);
  panel1_row->setSpacing(0);
  update_ = new QPushButton(QString::fromUtf8("Обновить"), panel1);
  update_->setObjectName("update");
  update_->setFixedSize(90, 45);
  FitCaption(update_);
  connect(update_, &QPushButton::clicked, this, [this] { Fire(&WindowEvents::updateClick); });
  panel1_row->addWidget(update_);

  QFrame* panel2 = NewPanel(panel1, "Panel2");
  auto* bars = new QVBoxLayout(panel2);
  bars->setContentsMargins(0, 0, 0, 0);
  bars->setSpacing(0);
  bars_[Bar::Total].control = NewProgressBar(panel2, "TotalProgress");
  bars_[Bar::File].control = NewProgressBar(panel2, "FileSPProgress");
  bars->addWidget(bars_[Bar::Total].control);
  bars->addWidget(bars_[Bar::File].control);
  bars->addStretch(1);
  panel1_row->addWidget(panel2, 1);

  column->addWidget(admin_panel_);
  column->addWidget(log_, 1);
  column->addWidget(panel1);
  setCentralWidget(client);

  // The first panel stays empty; the second shows the status text.
  QStatusBar* status = statusBar();
  status->setObjectName("dxRibbonStatusBar1");
  status->setFixedHeight(23);
  auto* first = new QLabel(status);
  first->setObjectName("dxRibbonStatusBar1Panel1");
  first->setFixedWidth(60);
  status_text_ = new QLabel(status);
  status_text_->setObjectName("dxRibbonStatusBar1Panel2");
  // A long text is cut at the window's edge rather than widening the window.
  status_text_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  status->addWidget(first);
  status->addWidget(status_text_, 1);

  resize(947, 341);
}

UpdateWindow::~UpdateWindow() {
  if (busy_) QApplication::restoreOverrideCursor();
}

void UpdateWindow::Fire(void (WindowEvents::*handler)()) {
  if (!events_) return;
  // Nothing may escape into Qt's event dispatch.
  calls_.Call(*events_, handler, present_error_);
  // Here the handler has returned to the loop, which is where a requested quit applies.
  if (calls_.CloseDue()) close();
  if (quit_requested_) QCoreApplication::quit();
}

void UpdateWindow::closeEvent(QCloseEvent* event) {
  if (calls_.DeferClose()) {
    event->ignore();
    return;
  }
  QMainWindow::closeEvent(event);
}

void UpdateWindow::AppendLog(const std::string& line) {
  log_->appendPlainText(QString::fromStdString(line));
  log_->moveCursor(QTextCursor::End);
  log_->ensureCursorVisible();
  QScrollBar* scroll = log_->verticalScrollBar();
  scroll->setValue(scroll->maximum());
  log_->repaint();
}

void UpdateWindow::ShowProgress(const BarOf<QProgressBar*>& bar) {
  const ScaledProgress scaled = bar.Scaled();
  bar.control->setRange(0, scaled.max);
  bar.control->setValue(scaled.position);
  bar.control->repaint();
}

void UpdateWindow::SetProgressMax(Bar bar, int64_t max) { ShowProgress(bars_.SetMax(bar, max)); }

void UpdateWindow::SetProgressPosition(Bar bar, int64_t position) {
  ShowProgress(bars_.SetPosition(bar, position));
}

void UpdateWindow::SetUpdateEnabled(bool enabled) {
  update_->setEnabled(enabled);
  update_->repaint();
}

void UpdateWindow::SetAdminPanelVisible(bool visible) {
  admin_panel_->setVisible(visible);
  centralWidget()->layout()->activate();
  repaint();
}

void UpdateWindow::SetAdminCaption(const std::string& caption) {
  admin_caption_->setText(QString::fromStdString(caption));
  admin_panel_->repaint();
}

void UpdateWindow::SetStatusText(const std::string& text) {
  const QString shown = QString::fromStdString(text);
  if (shown == status_text_->text()) return;  // reports come several times a second
  status_text_->setText(shown);
  status_text_->repaint();
}

void UpdateWindow::SetBusyCursor(bool busy) {
  if (busy == busy_) return;  // the override cursor is a stack: keep it balanced
  busy_ = busy;
  if (busy)
    QApplication::setOverrideCursor(Qt::WaitCursor);
  else
    QApplication::restoreOverrideCursor();
}

bool UpdateWindow::AskYesNo(const std::string& title, const std::string& text) {
  QMessageBox box(QMessageBox::Question, QString::fromStdString(title),
                  QString::fromStdString(text), QMessageBox::Yes | QMessageBox::No, this);
  box.setDefaultButton(QMessageBox::Yes);
  return box.exec() == QMessageBox::Yes;
}

void UpdateWindow::ShowError(const std::string& caption, const std::string& text) {
  QMessageBox::critical(this, QString::fromStdString(caption), QString::fromStdString(text),
                        QMessageBox::Ok);
}

void UpdateWindow::ProcessMessages() { QCoreApplication::processEvents(); }

void UpdateWindow::RequestQuit() {
  quit_requested_ = true;
  // Inside a handler Fire quits once it returns; a queued quit could instead end a modal
  // box that the handler opens afterwards.
  if (!calls_.Running()) QMetaObject::invokeMethod(qApp, "quit", Qt::QueuedConnection);
}

}  // namespace norv::ui
