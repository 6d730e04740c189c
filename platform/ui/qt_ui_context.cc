/*
 * Connects the application's core to Qt by turning its requests into queued calls, timers and
 * dialogs. Work from other threads enters through post, which shares a mutex-guarded receiver
 * pointer with the destructor; the remaining state has no lock and relies on staying on one
 * thread. Callbacks are tied to this object as their Qt context, so destroying it disconnects
 * them.
 */
#include "platform/ui/qt_ui_context.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMetaObject>
#include <QTimer>
#include <QUrl>
#include <chrono>

namespace platform::ui {

QtUiContext::QtUiContext() {
  std::lock_guard<std::mutex> lock(post_target_->mutex);
  post_target_->receiver = this;
}

QtUiContext::~QtUiContext() {
  {
    // Clearing the pointer under the lock splits posts in two: earlier ones are already queued and
    // Qt discards them with this object, later ones see null and return.
    std::lock_guard<std::mutex> lock(post_target_->mutex);
    post_target_->receiver = nullptr;
  }
  for (auto& [id, timer] : timers_) delete timer.data();
}

void QtUiContext::post(studio::UiTask task) {
  // The lock stays held while the call is queued; otherwise the receiver could be destroyed
  // between the null test and its use.
  std::lock_guard<std::mutex> lock(post_target_->mutex);
  if (post_target_->receiver == nullptr) return;
  // Queued onto the receiver's thread; Qt drops it when the receiver is deleted first.
  QMetaObject::invokeMethod(
      post_target_->receiver, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

studio::TimerId QtUiContext::start_timer(base::Clock::Duration delay, studio::UiTask task) {
  const studio::TimerId id = next_timer_id_++;
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  // Rounding up keeps a short delay from being cut: 1.2 ms becomes 2 ms, not 1. A negative delay
  // becomes 0 and fires on a coming turn of the event loop.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay);
  timer->setInterval(std::chrono::milliseconds(std::max<int64_t>(0, ms.count())));
  connect(timer, &QTimer::timeout, this, [this, id, timer, task = std::move(task)] {
    // The entry goes before the task runs, so the task can start new timers, and cancelling its
    // own id does nothing. The timer is deleted later because this closure belongs to its
    // connection and is still running.
    timers_.erase(id);
    timer->deleteLater();
    task();
  });
  timers_[id] = timer;
  timer->start();
  return id;
}

// Ids that are unknown, already fired or already cancelled are ignored, so callers need not track
// which timers are still alive.
void QtUiContext::cancel_timer(studio::TimerId id) {
  auto found = timers_.find(id);
  if (found == timers_.end()) return;
  if (QTimer* timer = found->second.data()) {
    timer->stop();
    timer->deleteLater();
  }
  timers_.erase(found);
}

void QtUiContext::request_redraw() {
  if (redraw_pending_) return;
  redraw_pending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // The flag is cleared before the handler runs, so a redraw requested from inside the
        // handler queues another turn instead of being lost.
        redraw_pending_ = false;
        if (redraw_handler_) redraw_handler_();
      },
      Qt::QueuedConnection);
}

void QtUiContext::set_clipboard_text(std::string text) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

void QtUiContext::choose_files(studio::FileChooserRequest request,
                               std::function<void(std::vector<std::string>)> done) {
  auto* dialog = new QFileDialog(nullptr, QString::fromStdString(request.title));
  // The dialog has no parent, so it must delete itself once closed.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  if (request.choose_folders) {
    dialog->setFileMode(QFileDialog::Directory);
  } else {
    dialog->setFileMode(request.allow_multiple ? QFileDialog::ExistingFiles
                                               : QFileDialog::ExistingFile);
  }
  if (!request.extensions.empty()) {
    QStringList patterns;
    for (const std::string& ext : request.extensions) {
      // Extensions come without a dot: "wav" and "mp3" become the single filter "*.wav *.mp3".
      patterns << QStringLiteral("*.") + QString::fromStdString(ext);
    }
    dialog->setNameFilter(patterns.join(QLatin1Char(' ')));
  }
  // Both connections share this one callback. Whichever fires first swaps it for null before
  // calling it, so `done` runs at most once; a rejected dialog passes an empty list.
  auto answer = std::make_shared<std::function<void(std::vector<std::string>)>>(std::move(done));
  connect(dialog, &QFileDialog::filesSelected, this, [answer](const QStringList& files) {
    std::vector<std::string> paths;
    // The file system's own spelling, so that names that are not UTF-8 survive.
    for (const QString& file : files) paths.push_back(QFile::encodeName(file).toStdString());
    if (*answer) std::exchange(*answer, nullptr)(std::move(paths));
  });
  connect(dialog, &QFileDialog::rejected, this, [answer] {
    if (*answer) std::exchange(*answer, nullptr)({});
  });
  // Returns at once; the answer arrives later through the event loop.
  dialog->open();
}

void QtUiContext::reveal_in_file_manager(std::string path) {
  revealer_.reveal(std::move(path));
}

bool QtUiContext::open_url(std::string url) {
  // Anything the core does not accept as a web URL is refused before the desktop sees it.
  if (!studio::is_web_url(url)) return false;
  return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

base::Clock& QtUiContext::clock() {
  return base::SystemClock::instance();
}

}  // namespace platform::ui
