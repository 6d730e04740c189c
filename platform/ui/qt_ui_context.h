// The UiContext of the Qt application: posts run on the Qt event loop in order, timers are Qt
// single-shot timers owned by the context (so they end with it), the clipboard is the system's,
// file choosers are Qt dialogs, reveals run on the desktop revealer's thread.
// Thread rule: post() from any thread; everything else on the UI thread. Create it after the
// QApplication and destroy it after the view.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "app/core/ui_context.h"
#include "platform/desktop/file_manager_reveal.h"

class QTimer;

namespace platform::ui {

class QtUiContext final : public QObject, public studio::UiContext {
  Q_OBJECT

 public:
  QtUiContext();
  ~QtUiContext() override;

  void post(studio::UiTask task) override;
  studio::TimerId start_timer(base::Clock::Duration delay, studio::UiTask task) override;
  void cancel_timer(studio::TimerId id) override;
  void request_redraw() override;
  void set_clipboard_text(std::string text) override;
  void choose_files(studio::FileChooserRequest request,
                    std::function<void(std::vector<std::string>)> done) override;
  void reveal_in_file_manager(std::string path) override;
  bool open_url(std::string url) override;
  base::Clock& clock() override;

  // What a redraw request runs (coalesced: once per event-loop turn).
  void set_redraw_handler(std::function<void()> handler) { redraw_handler_ = std::move(handler); }

 private:
  // Shared with posted closures, so a post racing the context's end is dropped, not run.
  struct PostTarget {
    std::mutex mutex;
    QObject* receiver = nullptr;  // guarded by mutex
  };

  std::shared_ptr<PostTarget> post_target_ = std::make_shared<PostTarget>();
  std::map<studio::TimerId, QPointer<QTimer>> timers_;
  studio::TimerId next_timer_id_ = 1;
  bool redraw_pending_ = false;
  std::function<void()> redraw_handler_;
  platform::desktop::FileManagerRevealer revealer_;
};

}  // namespace platform::ui
