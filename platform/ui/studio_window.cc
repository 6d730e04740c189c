#include "platform/ui/studio_window.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>
#include <cstdlib>

#include "base/atomic_file.h"
#include "platform/ui/plain_transcript.h"

namespace platform::ui {
namespace {

// For tests that read what the window shows: each redraw also writes the text to this file.
constexpr const char* kTextDumpEnv = "CAPTION_STUDIO_TEXT_DUMP";

// The local files of a drop in the order given, as the file system spells their names.
std::vector<std::string> dropped_local_paths(const QMimeData* data) {
  std::vector<std::string> paths;
  if (data == nullptr || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls()) {
    if (url.isLocalFile()) paths.push_back(QFile::encodeName(url.toLocalFile()).toStdString());
  }
  return paths;
}

}  // namespace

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
  // Drops go to the window, not into the text.
  text_->setAcceptDrops(false);
  setAcceptDrops(true);
  layout->addWidget(text_);

  if (const char* dump = std::getenv(kTextDumpEnv)) text_dump_path_ = dump;
  ui_.set_redraw_handler([this] { redraw(); });
  view_ = studio::TranscriptView::create(std::move(args), ui_);
  redraw();
}

StudioWindow::~StudioWindow() {
  ui_.set_redraw_handler(nullptr);
  view_.reset();
}

void StudioWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (!dropped_local_paths(event->mimeData()).empty()) event->acceptProposedAction();
}

void StudioWindow::dropEvent(QDropEvent* event) {
  std::vector<std::string> paths = dropped_local_paths(event->mimeData());
  if (paths.empty() || !view_) return;
  event->acceptProposedAction();
  view_->transcribe_media_paths(std::move(paths), ui_);
}

void StudioWindow::redraw() {
  if (!view_) return;
  QScrollBar* bar = text_->verticalScrollBar();
  const bool at_end = bar->value() >= bar->maximum();
  // setPlainText: outside text is never parsed as markup.
  const std::string shown = plain_transcript_text(*view_);
  text_->setPlainText(QString::fromStdString(shown));
  if (!text_dump_path_.empty()) {
    base::AtomicWriteOptions options;
    options.new_file_mode = 0600;  // speech
    (void)base::write_file_atomic(text_dump_path_, shown, options);
  }
  if (at_end) bar->setValue(bar->maximum());
}

}  // namespace platform::ui
