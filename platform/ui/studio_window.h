// caption_studio's one window: titled "Zelo Viza", 860 by 580, at least 360 by 136, centred on
// the primary screen. Its root view is the TranscriptView, which it creates and drops with
// itself (the drop ends the backend and the other children). Until the drawn view lands it shows
// the transcript as read-only plain text.
// Thread rule: UI thread only.
#pragma once

#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "app/core/transcript_view.h"
#include "platform/ui/qt_ui_context.h"

class QDragEnterEvent;
class QDropEvent;
class QPlainTextEdit;

namespace platform::ui {

inline constexpr int kWindowWidth = 860;
inline constexpr int kWindowHeight = 580;
inline constexpr int kWindowMinWidth = 360;
inline constexpr int kWindowMinHeight = 136;
inline constexpr const char* kWindowTitle = "Zelo Viza";

class StudioWindow final : public QWidget {
  Q_OBJECT

 public:
  // `args` are the program's arguments after its name; `ui` must outlive the window.
  StudioWindow(std::vector<std::string> args, QtUiContext& ui);
  ~StudioWindow() override;

  studio::TranscriptView& view() { return *view_; }

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void redraw();

  QtUiContext& ui_;
  QPlainTextEdit* text_ = nullptr;
  std::string text_dump_path_;
  std::unique_ptr<studio::TranscriptView> view_;
};

}  // namespace platform::ui
