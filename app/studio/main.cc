// caption_studio: opens the one window whose root view is the transcript view; quits when the
// last window closes or on SIGINT/SIGTERM, after which the view's drop ends the children.
#include <signal.h>

#include <QApplication>
#include <cstdio>
#include <string>
#include <vector>

#include "app/account/model_downloads.h"
#include "platform/ui/display_check.h"
#include "platform/ui/qt_ui_context.h"
#include "platform/ui/signal_quit.h"
#include "platform/ui/studio_window.h"

namespace {

constexpr const char* kWindowFailed = "창 열기 실패";

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  studio::updates::install_model_services();
  auto display = platform::ui::check_display();
  if (!display) {
    std::fprintf(stderr, "%s: %s\n", kWindowFailed, display.error().message.c_str());
    return 1;
  }
  QApplication app(argc, argv);
  display->reset();  // Qt holds its own connection now
  QApplication::setApplicationName(QStringLiteral("caption_studio"));
  QApplication::setQuitOnLastWindowClosed(true);
  if (auto handlers = platform::ui::quit_on_termination_signals(); !handlers) {
    std::fprintf(stderr, "%s: %s\n", kWindowFailed, handlers.error().message.c_str());
    return 1;
  }

  int status = 0;
  {
    // The context outlives the window, and the window (with its view) ends before the loop's
    // objects go.
    platform::ui::QtUiContext ui;
    platform::ui::StudioWindow window(args, ui);
    window.show();
    window.raise();
    window.activateWindow();
    status = QApplication::exec();
  }
  return status;
}
