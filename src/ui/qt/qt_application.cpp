#include "ui/qt/qt_application.h"

#include <QApplication>
#include <QEvent>
#include <QLibraryInfo>
#include <QTimer>
#include <QTranslator>
#include <QWindow>

#include "ui/qt/update_window.h"

namespace norv::ui {

namespace {

// Fires FormShow once the window is on screen, so the log lines and the question box of
// the start-up steps are seen. A window manager that never exposes it (a minimised
// start) gets FormShow after a second all the same.
class ShowWatcher : public QObject {
 public:
  ShowWatcher(UpdateWindow& window, QObject* parent) : QObject(parent), window_(window) {
    QTimer::singleShot(1000, this, [this] { FireOnce(); });
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Expose) {
      auto* handle = qobject_cast<QWindow*>(watched);
      if (handle && handle->isExposed()) FireOnce();
    }
    return QObject::eventFilter(watched, event);
  }

  void FireOnce() {
    if (fired_) return;
    fired_ = true;
    // Queued: the expose is painted first, and the handler runs inside the loop, where a
    // quit that it requests can take effect.
    UpdateWindow* window = &window_;
    QTimer::singleShot(0, window, [window] { window->Fire(&WindowEvents::FormShow); });
  }

 private:
  UpdateWindow& window_;
  bool fired_ = false;
};

}  // namespace

QtApplication::QtApplication(const char* program) : program_(program ? program : "UpdateNorv") {
  qt_argv_[0] = program_.data();
  if (!QApplication::instance()) app_ = std::make_unique<QApplication>(qt_argc_, qt_argv_);
  // The program speaks Russian whatever the locale; without Qt's translation files the
  // standard buttons stay in English.
  qt_texts_ = std::make_unique<QTranslator>();
  if (qt_texts_->load("qtbase_ru", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QCoreApplication::installTranslator(qt_texts_.get());
  window_ = std::make_unique<UpdateWindow>();
}

QtApplication::~QtApplication() {
  window_.reset();
  QCoreApplication::removeTranslator(qt_texts_.get());
}

UpdateView& QtApplication::View() { return *window_; }

int QtApplication::Run(WindowEvents& events) {
  window_->SetEvents(&events);
  ShowWatcher watcher(*window_, nullptr);
  window_->winId();  // the native window exists before show(), so no expose is missed
  window_->windowHandle()->installEventFilter(&watcher);
  window_->show();
  if (window_->windowHandle()->isExposed()) watcher.FireOnce();
  const int code = QApplication::exec();
  window_->windowHandle()->removeEventFilter(&watcher);
  window_->SetEvents(nullptr);
  return code;
}

std::unique_ptr<UiApplication> CreateQtApplication(int& argc, char** argv) {
  return std::make_unique<QtApplication>(argc > 0 ? argv[0] : nullptr);
}

}  // namespace norv::ui
