#include "platform/ui/studio_window.h"

#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>

#include "platform/ui/plain_transcript.h"

namespace platform::ui {

StudioWindow::StudioWindow(std::vector<std::string> args, QtUiContext& ui) : ui_(ui) {
  setWindowTitle(QString::fromUtf8(kWindowTitle));
  setMinimumSize(kWindowMinWidth, kWindowMinHeight);
  resize(kWindowWidth, kWindowHeight);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame(QPoint(0, 0), QSize(kWindowWidth, kWindowHeight));
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
  setAttribute(Qt::WA_DeleteOnClose, false);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  text_ = new QPlainTextEdit(this);
  text_->setReadOnly(true);
  text_->setUndoRedoEnabled(false);
  text_->setObjectName(QStringLiteral("transcript"));
  layout->addWidget(text_);

  ui_.set_redraw_handler([this] { redraw(); });
  view_ = studio::TranscriptView::create(std::move(args), ui_);
  redraw();
}

StudioWindow::~StudioWindow() {
  ui_.set_redraw_handler(nullptr);
  view_.reset();
}

void StudioWindow::redraw() {
  if (!view_) return;
  QScrollBar* bar = text_->verticalScrollBar();
  const bool at_end = bar->value() >= bar->maximum();
  // setPlainText: outside text is never parsed as markup.
  text_->setPlainText(QString::fromStdString(plain_transcript_text(*view_)));
  if (at_end) bar->setValue(bar->maximum());
}

}  // namespace platform::ui
