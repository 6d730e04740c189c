// Media file jobs of the view: a file chosen in the chooser, or files and folders dropped on the
// window, transcribed one file at a time by file runs of the backend on a plain thread. Their
// events reach the view through the job's own channel and UI task, with no generation check; at
// most one job runs at a time.
#include <exception>
#include <filesystem>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/core/file_transcription.h"
#include "app/core/media_files.h"
#include "app/core/transcript_view.h"
#include "base/unicode.h"

namespace studio {

// Applies a media job's events in order; the job's end clears file_job_running. The view owns
// it while the job runs.
struct MediaJobTask : std::enable_shared_from_this<MediaJobTask> {
  MediaJobTask(TranscriptView* view, UiContext* ui, base::Receiver<Event> receiver)
      : view(view), ui(ui), receiver(std::move(receiver)) {}

  void drain() {
    std::shared_ptr<MediaJobTask> keep = shared_from_this();
    while (std::optional<Event> event = receiver->try_receive()) {
      if (event->is_end_of_stream()) {
        view->finish_media_job(*ui);
        return;
      }
      view->apply(std::move(*event), *ui);
      ui->request_redraw();
    }
  }

  TranscriptView* const view;
  UiContext* const ui;
  base::Receiver<Event> receiver;
};

namespace {

namespace fs = std::filesystem;

constexpr UiText kChooseStatus{"추출할 영상/오디오 파일을 선택해 주세요…",
                               "Select a video or audio file to transcribe…",
                               "文字起こしする動画・音声ファイルを選択してください…"};
constexpr UiText kChooserPrompt{
    "대본 및 자막(SRT/VTT)을 추출할 영상 또는 오디오 파일을 선택하세요",
    "Select a video or audio file to extract script & SRT/VTT subtitles",
    "台本と字幕(SRT/VTT)を抽出する動画・音声ファイルを選択してください"};
constexpr UiText kJobAlreadyRunning{"이미 영상/오디오 대본 추출이 진행 중입니다.",
                                    "Video/audio script extraction is already in progress.",
                                    "すでに動画・音声の台本抽出が進行中です。"};
constexpr UiText kNoSupportedFile{
    "지원되는 영상·오디오 파일(.mp4, .mov, .mkv, .m4v, .webm, .avi, .mp3, .wav, .m4a, .aac, "
    ".flac, .ogg, .opus)을 드래그앤드롭해 주세요.",
    "Please drag & drop a supported video or audio file (.mp4, .mov, .mkv, .mp3, .wav, .m4a, "
    "etc.).",
    "対応している動画・音声ファイル(.mp4, .mov, .mkv, .mp3, .wav, .m4a 等)をドラッグ＆ドロップ"
    "してください。"};
constexpr UiText kDropStart{"드래그앤드롭 영상 대본·자막(SRT) 추출 시작 ({}개 파일): {}",
                            "Starting Drag & Drop Script/SRT extraction ({} file(s)): {}",
                            "ドラッグ＆ドロップ台本・SRT字幕抽出を開始 ({}件): {}"};
constexpr std::string_view kChosenRunFailed = "영상 대본 추출 프로세스를 시작하지 못했습니다.";
constexpr std::string_view kDroppedRunFailed = "영상 대본 추출 프로세스를 시작하지 못했습니다: {}";
// What the chooser offers.
constexpr std::string_view kChooserExtensions[] = {"mp4", "mov", "mkv", "m4v", "webm", "avi",
                                                   "mp3", "wav", "m4a", "aac", "flac"};

// The settings a job runs with, copied when it starts: later changes do not reach it.
struct FileRunSettings {
  AsrLangs langs;
  std::string model;
  std::string translate_code;
  bool save = true;
  bool local_only = true;
};

FileRunSettings file_run_settings(const TranscriptView& view) {
  return {view.asr_langs, view.model, std::string(view.translate_lang.code()),
          view.auto_save_history, view.local_only};
}

base::Result<void> run_one(base::Channel<Event>& sender, const std::string& path,
                           const FileRunSettings& settings) {
  return run_file_transcription_blocking(sender, path, settings.langs, settings.model,
                                         settings.translate_code, settings.save,
                                         settings.local_only);
}

Event error_event(std::string message) {
  return Event::message(BackendMsg{BackendMsg::Error{std::move(message)}});
}

// Runs `work` on a detached thread; when no thread can be had, the job ends at once with
// `failure` so that it never stays marked as running.
template <typename Work>
void start_job_thread(std::shared_ptr<base::Channel<Event>> sender, Work work,
                      std::string_view failure) {
  try {
    std::thread([sender, work = std::move(work)] {
      work(*sender);
      (void)sender->send(Event::end_of_stream());
    }).detach();
  } catch (const std::exception&) {
    (void)sender->send(error_event(std::string(failure)));
    (void)sender->send(Event::end_of_stream());
  }
}

std::string joined_file_names(const std::vector<fs::path>& files) {
  std::string names;
  for (const fs::path& file : files) {
    const std::string name = file.filename().native();
    if (!base::is_valid_utf8(name)) continue;
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

}  // namespace

std::shared_ptr<base::Channel<Event>> TranscriptView::start_media_job(UiContext& ui) {
  // The wake holds the task weakly, so a job thread never keeps a dropped view's task alive.
  auto task_slot = std::make_shared<std::weak_ptr<MediaJobTask>>();
  UiContext* context = &ui;
  auto [sender, receiver] = base::make_channel<Event>([task_slot, context] {
    std::weak_ptr<MediaJobTask> task = *task_slot;
    if (task.expired()) return;
    context->post([task] {
      if (auto job = task.lock()) job->drain();
    });
  });
  media_job_ = std::make_shared<MediaJobTask>(this, &ui, std::move(receiver));
  *task_slot = media_job_;
  return sender;
}

void TranscriptView::finish_media_job(UiContext& ui) {
  file_job_running = false;
  media_job_.reset();
  ui.request_redraw();
}

void TranscriptView::import_video_file(UiContext& ui) {
  if (file_job_running) return;
  FileRunSettings settings = file_run_settings(*this);
  std::shared_ptr<base::Channel<Event>> sender = start_media_job(ui);
  nav_tab = kNavVideo;
  file_job_running = true;
  push_status(SharedText(std::string(kChooseStatus(ui_lang))));
  ui.request_redraw();

  FileChooserRequest request;
  request.title = std::string(kChooserPrompt(ui_lang));
  for (std::string_view extension : kChooserExtensions) {
    request.extensions.emplace_back(extension);
  }
  ui.choose_files(std::move(request),
                  [sender, settings = std::move(settings)](std::vector<std::string> paths) mutable {
                    // The view (and the job's task with it) may have gone while the chooser was
                    // open.
                    if (sender->closed()) return;
                    const std::string path =
                        paths.empty() ? std::string() : base::trim_white_space(paths.front());
                    if (path.empty()) {
                      (void)sender->send(Event::end_of_stream());
                      return;
                    }
                    start_job_thread(
                        sender,
                        [path, settings = std::move(settings)](base::Channel<Event>& channel) {
                          if (!run_one(channel, path, settings)) {
                            (void)channel.send(error_event(std::string(kChosenRunFailed)));
                          }
                        },
                        kChosenRunFailed);
                  });
}

void TranscriptView::transcribe_media_paths(std::vector<std::string> paths, UiContext& ui) {
  if (file_job_running) {
    push_status(SharedText(std::string(kJobAlreadyRunning(ui_lang))));
    ui.request_redraw();
    return;
  }
  std::vector<fs::path> files = collect_media_files(paths);
  nav_tab = kNavVideo;
  if (files.empty()) {
    apply(error_event(std::string(kNoSupportedFile(ui_lang))), ui);
    ui.request_redraw();
    return;
  }
  follow_tail = true;
  file_job_running = true;
  push_status(SharedText(
      fmt::format(fmt::runtime(kDropStart(ui_lang)), files.size(), joined_file_names(files))));
  ui.request_redraw();

  FileRunSettings settings = file_run_settings(*this);
  std::shared_ptr<base::Channel<Event>> sender = start_media_job(ui);
  start_job_thread(
      sender,
      [files = std::move(files), settings = std::move(settings)](base::Channel<Event>& channel) {
        for (const fs::path& file : files) {
          // Once the view has gone nobody wants the remaining files.
          if (channel.closed()) return;
          if (!run_one(channel, file.native(), settings)) {
            (void)channel.send(error_event(
                fmt::format(fmt::runtime(kDroppedRunFailed), base::sanitize_utf8(file.native()))));
          }
        }
      },
      kChosenRunFailed);
}

}  // namespace studio
