// Starting, stopping, pausing and restarting the live backend, and turning each live setting
// change into a "set_config" command line or a restart.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "app/core/backend_reader.h"
#include "app/core/executable_locators.h"
#include "app/core/neighbour_services.h"
#include "app/core/settings.h"
#include "app/core/transcript_view.h"
#include "base/os_error.h"

namespace studio {

using namespace std::chrono_literals;

// Where a backend's channel wake posts: the UI context while the backend's task lives. The reader
// thread wakes under the lock, and the task clears the context under it as it goes, so a wake
// that races the view's (and the context's) destruction finds nothing to post to.
struct BackendWakeTarget {
  // Guards both fields below, since the reader thread uses them while the UI thread sets or clears
  // them.
  std::mutex lock;
  UiContext* context = nullptr;
  std::weak_ptr<BackendPump> task;
};

// The UI task of one backend: takes its events off the channel in order and applies each while
// its generation is current. The view owns it until the backend's output has ended.
struct BackendPump : std::enable_shared_from_this<BackendPump> {
  BackendPump(uint64_t generation, TranscriptView* view, UiContext* ui,
              base::Receiver<Event> receiver, std::shared_ptr<BackendWakeTarget> wake)
      : generation(generation),
        view(view),
        ui(ui),
        receiver(std::move(receiver)),
        wake(std::move(wake)) {}

  ~BackendPump() {
    std::lock_guard held(wake->lock);
    wake->context = nullptr;
  }

  void drain() {
    // finish_backend_pump drops the view's reference to this object, so a local one keeps it alive
    // until the function returns.
    std::shared_ptr<BackendPump> keep = shared_from_this();
    while (!ended) {
      std::optional<Event> event = receiver->try_receive();
      if (!event) break;
      // Read before the event is moved into the view on the next line. The last event is still
      // applied, and the loop then stops.
      ended = event->is_end_of_stream();
      view->apply_backend_event(generation, std::move(*event), *ui);
    }
    if (ended) view->finish_backend_pump(this);
  }

  const uint64_t generation;
  TranscriptView* const view;
  UiContext* const ui;
  base::Receiver<Event> receiver;
  const std::shared_ptr<BackendWakeTarget> wake;
  bool ended = false;
};

namespace {

constexpr std::string_view kAppOpenedEvent = "APP_OPENED";
constexpr std::string_view kSourceLangChangedFeature = "source_lang_changed";
constexpr auto kReplayHighlightDuration = 1400ms;
// Tried in this order when the chosen model is not ready. toggle_asr_lang also uses the pair to
// move from the second to the first.
constexpr std::string_view kFallbackModelFull = "korv-omega";
constexpr std::string_view kFallbackModelLite = "korv-omega-lite";

constexpr UiText kPausedText{"일시정지됨 — 시스템 오디오 탭 및 GPU 추론 해제됨",
                             "Paused — Released system audio tap & GPU inference",
                             "一時停止 — システム音声タップとGPU推論を解放しました"};
constexpr UiText kResumeText{"실시간 음성 인식 재개 중…", "Resuming live transcription…",
                             "リアルタイム音声認識を再開中…"};
constexpr UiText kSourceLive{"입력을 '{}'(으)로 즉시 전환함 (Viza IPC)",
                             "Switched audio source to '{}' live",
                             "入力を「{}」へ即時切替しました"};
constexpr UiText kSourceRestart{"입력을 '{}'(으)로 바꾸는 중… 백엔드 재시작 중",
                                "Switching audio source to '{}'… restarting backend",
                                "入力を「{}」に切り替え中… 再起動しています"};
constexpr UiText kLangsLive{"음성 인식 언어를 '{}'(으)로 즉시 전환함",
                            "Switched recognition language to '{}' live",
                            "音声認識言語を「{}」へ即時切替しました"};
constexpr UiText kLangsRestart{"음성 인식 언어를 '{}'(으)로 바꾸는 중…",
                               "Switching recognition languages to '{}'…",
                               "音声認識言語を「{}」に切り替え中…"};
constexpr UiText kAllApps{"모든 앱의 시스템 오디오를 캡처합니다",
                          "Capturing system audio from all apps",
                          "全アプリのシステム音声をキャプチャします"};
constexpr UiText kAppIsolated{"특정 앱 오디오 격리 적용: {} ({}개 앱)",
                              "Isolated app audio: {} ({} app(s))", "アプリ音声を分離: {} ({}件)"};
constexpr UiText kLastAppRemoved{"전체 앱 시스템 오디오 캡처로 복귀",
                                 "Capturing audio from all apps",
                                 "全アプリのシステム音声キャプチャに復帰"};
constexpr UiText kLocalOnlyOn{"100% 오프라인 에어갭 로컬 잠금 ON — 외부 네트워크 전송 완전 차단",
                              "100% Air-Gapped Local Lock ON — Zero cloud requests",
                              "100% オフラインローカルロック ON — 外部通信を完全遮断"};
constexpr UiText kLocalOnlyOff{"하이브리드 번역 모드 허용됨 (온디바이스 우선 + 폴백)",
                               "Hybrid mode allowed (On-device first + fallback)",
                               "ハイブリッドモード許可 (オンデバイス優先)"};
constexpr UiText kReplaySent{"타임머신 비공개 재생: \"{}\" ({}..{}ms)",
                             "Time-Machine private replay: \"{}\" ({}..{}ms)",
                             "タイムマシン再生: 「{}」({}..{}ms)"};
constexpr UiText kReplayNotSent{"백엔드가 실행 중이 아니어서 오디오 구간을 재생할 수 없습니다.",
                                "Backend is not running to replay audio range.",
                                "バックエンド停止中のため再生できません。"};
constexpr std::string_view kSpawnFailedLine = "백엔드 실행 실패: {} (RECORDER_PYTHON 확인)";

// Indexed by the numeric value of SourceMode in set_source, so the rows must follow the order of
// that enum.
constexpr UiText kSourceLabel[] = {
    {"마이크", "Mic", "マイク"}, {"시스템", "System", "システム"}, {"둘 다", "Both", "両方"}};

// The pattern depends on the UI language and is known only at run time, so fmt cannot check it
// while compiling. The three translations of a text must therefore accept the same arguments in
// the same order; a placeholder with no argument throws.
std::string format_text(std::string_view pattern, auto&&... args) {
  return fmt::format(fmt::runtime(pattern), std::forward<decltype(args)>(args)...);
}

bool is_installed(const ModelStates& states, std::string_view key) {
  auto found = states.find(key);
  return found != states.end() && found->second.installed();
}

// The wait after the kill collects the exit status, so no zombie process is left behind. It blocks
// the calling thread until the child is gone.
void kill_and_reap(base::ChildProcess& child) {
  child.kill();
  child.wait();
}

}  // namespace

std::vector<std::string> TranscriptView::viza_backend_command_line(
    std::string_view model_choice) const {
  BackendProgram program = choose_backend_program();
  std::vector<std::string> argv = std::move(program.argv_prefix);
  argv.insert(argv.end(), app_args.begin(), app_args.end());
  argv.insert(argv.end(), {"--source", std::string(source_mode_name(source))});
  argv.insert(argv.end(), {"--language", asr_langs.arg()});
  // Only the native program is given a network switch, and it gets exactly one of the two.
  if (program.native) argv.emplace_back(local_only ? "--local-only" : "--allow-network");
  // Turning history off wins over a stored path: with auto_save_history false, "--no-save" is
  // passed and saved_transcript_path is ignored.
  if (!auto_save_history) {
    argv.emplace_back("--no-save");
  } else if (saved_transcript_path) {
    argv.insert(argv.end(), {"--out", *saved_transcript_path});
  }
  if (!model_choice.empty()) argv.insert(argv.end(), {"--model-choice", std::string(model_choice)});
  return argv;
}

void TranscriptView::start_backend(UiContext& ui) {
  std::string choice = model;
  // An unready model starts the download of its next missing part, and the choice then falls to an
  // installed fallback for this run only: the local variable changes while the member model keeps
  // the user's selection. With no fallback installed the function returns before touching the
  // generation or creating a channel, so no backend runs.
  if (!chosen_ready(model_states, model)) {
    if (auto missing = next_missing(model_states, model)) {
      start_model_download(*this, *missing, ui);
    }
    // Meanwhile an installed engine runs; the download's end restarts with the chosen one.
    if (is_installed(model_states, kFallbackModelFull)) {
      choice = kFallbackModelFull;
    } else if (is_installed(model_states, kFallbackModelLite)) {
      choice = kFallbackModelLite;
    } else {
      return;
    }
  }

  // The channel's wake posts a drain of this backend's task; it holds the task weakly so that a
  // reader thread never keeps a dropped view's task alive.
  auto wake = std::make_shared<BackendWakeTarget>();
  wake->context = &ui;
  auto [sender, receiver] = base::make_channel<Event>([wake] {
    std::lock_guard held(wake->lock);
    if (wake->context == nullptr) return;
    wake->context->post([task = wake->task] {
      if (auto pump = task.lock()) pump->drain();
    });
  });
  // Events carry the generation of the pump that drains them, so raising the number makes those of
  // an earlier backend stale. The new pump must be built after this step to receive the current
  // value.
  ++backend_generation;
  // Must be cleared for the new process, because send_viza_config_or_restart refuses the live path
  // while it is set.
  backend_output_ended = false;
  auto pump =
      std::make_shared<BackendPump>(backend_generation, this, &ui, std::move(receiver), wake);
  {
    std::lock_guard held(wake->lock);
    // Set before the reader is started, so even the first wake finds a task to drain.
    wake->task = pump;
  }

  base::SpawnOptions options;
  options.argv = viza_backend_command_line(choice);
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  auto spawned = base::ChildProcess::spawn(options);
  std::optional<std::string> failure;
  if (!spawned) {
    failure = spawned.error().message;
  } else {
    // The reader owns its own descriptor; the child handle keeps the pipe for its close.
    const int reader_fd = ::fcntl(spawned->stdout_fd(), F_DUPFD_CLOEXEC, 0);
    if (reader_fd < 0) {
      failure = base::os_error("dup", "backend output", errno).message;
      // Without a reader nobody would consume the output, so the process just started is ended
      // here rather than left running.
      kill_and_reap(*spawned);
    } else {
      spawn_backend(reader_fd, sender);
    }
  }
  sender.reset();
  // On failure the pump is held only by this function and is destroyed on return, which clears the
  // wake target's context. backend_child stays empty, so later commands find no process to write
  // to.
  if (failure) {
    push_line_enriched(format_text(kSpawnFailedLine, *failure), true, std::nullopt, std::nullopt,
                       {}, std::nullopt, {});
    return;
  }
  backend_child.emplace(std::move(*spawned));
  // Commands follow the hand-over to backend_child because they are written through it: first the
  // configuration, then the glossary terms.
  send_ipc_command(&*backend_child, build_set_config_ipc());
  send_ipc_command(&*backend_child, IpcCommand{IpcCommand::SetGlossary{glossary.active_terms()}});
  // The wake target holds the task weakly, so without this reference it would expire on return and
  // the backend's events would never be drained.
  backend_pumps_.push_back(std::move(pump));
}

void TranscriptView::finish_backend_pump(const BackendPump* pump) {
  // Matches by address, because pumps of stopped backends can still be held beside the current one
  // until their output ends.
  std::erase_if(backend_pumps_, [pump](const auto& held) { return held.get() == pump; });
}

// Does nothing without a child. It leaves the generation alone, so callers raise that first;
// otherwise events still queued from the stopped process would be taken as current.
void TranscriptView::stop_backend() {
  if (!backend_child) return;
  // The process is moved out and the member emptied before the blocking wait, so the view no
  // longer refers to a child that is being ended.
  BackendChildProcess stopping = std::move(*backend_child);
  backend_child.reset();
  // Signals go by pid only while the child is not reaped, so a recycled pid is never hit.
  stopping.child().terminate();
  kill_and_reap(stopping.child());
  // Its pipes close with the handle.
}

void TranscriptView::clear_live_lines() {
  partial_other = SharedText();
  partial_system = SharedText();
  partial_mic = SharedText();
}

void TranscriptView::restart_backend(std::string_view status, UiContext& ui) {
  // Raised before the stop so that queued events from the old process are already stale.
  // start_backend raises it again when it launches, so 5 becomes 7; this first step still matters
  // when start_backend returns early for want of a model.
  ++backend_generation;
  stop_backend();
  clear_live_lines();
  peer_committed_text = SharedText();
  peer_volatile_text = SharedText();
  peer_committed_translation = SharedText();
  peer_volatile_translation = SharedText();
  level = 0;
  push_status(SharedText(status));
  start_backend(ui);
  ui.request_redraw();
}

void TranscriptView::toggle_pause(UiContext& ui) {
  paused = !paused;
  if (paused) {
    // The same order as in restart_backend: outdate the events first, then stop, then clear the
    // display, so that no late event refills the cleared lines.
    ++backend_generation;
    stop_backend();
    clear_live_lines();
    partial_tr_other = SharedText();
    partial_tr_system = SharedText();
    partial_tr_mic = SharedText();
    level = 0;
    push_status(SharedText(kPausedText(ui_lang)));
  } else {
    push_status(SharedText(kResumeText(ui_lang)));
    start_backend(ui);
  }
  ui.request_redraw();
}

void TranscriptView::send_viza_config_or_restart(std::string_view live_text,
                                                 std::string_view restart_text, UiContext& ui) {
  // The live path needs output that has not ended and a command that was accepted; the first test
  // comes first so that nothing is written to a backend already finished.
  const bool sent =
      !backend_output_ended &&
      send_ipc_command(backend_child ? &*backend_child : nullptr, build_set_config_ipc());
  // While paused there is no process to inform, and restarting would undo the pause. The change is
  // only announced, and it reaches the next backend through the command line and configuration
  // that start_backend builds from the view's fields on resume.
  if (sent || paused) {
    push_status(SharedText(live_text));
    ui.request_redraw();
    return;
  }
  restart_backend(restart_text, ui);
}

void TranscriptView::set_source(SourceMode mode, UiContext& ui) {
  // Choosing the current source again returns early, which avoids a needless configuration message
  // or restart.
  if (mode == source) return;
  // The field is updated before the send, since both the command line and a restart take the
  // source from the view.
  source = mode;
  write_setting(kSettingSource, source_mode_name(mode));
  const std::string_view label = kSourceLabel[static_cast<size_t>(mode)](ui_lang);
  send_viza_config_or_restart(format_text(kSourceLive(ui_lang), label),
                              format_text(kSourceRestart(ui_lang), label), ui);
}

void TranscriptView::toggle_asr_lang(std::string_view code, UiContext& ui) {
  // An unknown code yields a null pointer and the call has no effect.
  bool* flag = code == "ko"   ? &asr_langs.ko
               : code == "en" ? &asr_langs.en
               : code == "ja" ? &asr_langs.ja
                              : nullptr;
  if (flag == nullptr) return;
  // At least one recognition language stays on: with only "ko" enabled, toggling "ko" is ignored,
  // while toggling "en" enables both.
  if (*flag && asr_langs.count() == 1) return;
  *flag = !*flag;
  write_setting(kSettingAsrLang, asr_langs.arg());
  // Enabling Japanese while the lite model is selected moves the selection to the full one, but
  // only if that is installed; otherwise the lite selection stays. This precedes the send so that
  // a restart launches with the new model.
  if (asr_langs.ja && model == kFallbackModelLite &&
      is_installed(model_states, kFallbackModelFull)) {
    model = kFallbackModelFull;
    write_setting(kSettingModel, model);
  }
  track_metric(*this, kAppOpenedEvent, kSourceLangChangedFeature,
               fmt::format("lang:{}->{}", asr_langs.arg(), translate_lang.code()));
  const std::string shown = ui_lang == UiLang::Ko ? asr_langs.label() : asr_langs.arg();
  send_viza_config_or_restart(format_text(kLangsLive(ui_lang), shown),
                              format_text(kLangsRestart(ui_lang), shown), ui);
}

void TranscriptView::clear_target_pids(UiContext& ui) {
  if (target_pids.empty()) return;
  target_pids.clear();
  // One text serves both outcomes, since it describes the resulting capture and not how the
  // backend was told.
  send_viza_config_or_restart(kAllApps(ui_lang), kAllApps(ui_lang), ui);
}

void TranscriptView::toggle_target_pid(int32_t pid, std::string_view app_name, UiContext& ui) {
  auto found = std::find(target_pids.begin(), target_pids.end(), pid);
  if (found != target_pids.end()) {
    target_pids.erase(found);
  } else {
    target_pids.push_back(pid);
  }
  // Built after the list has changed, so the count is the new one. From {10}, adding 20 reports 2
  // apps; removing 10 from {10} leaves the list empty, which stands for capture from all apps.
  const std::string text = target_pids.empty()
                               ? std::string(kLastAppRemoved(ui_lang))
                               : format_text(kAppIsolated(ui_lang), app_name, target_pids.size());
  send_viza_config_or_restart(text, text, ui);
}

void TranscriptView::toggle_local_only(UiContext& ui) {
  local_only = !local_only;
  write_setting(kSettingLocalOnly, setting_bool_text(local_only));
  // The flag changes before the translator is started from this view and before the backend is
  // told, so both act on the new value.
  start_translator(*this, ui);
  const std::string_view text = local_only ? kLocalOnlyOn(ui_lang) : kLocalOnlyOff(ui_lang);
  send_viza_config_or_restart(text, text, ui);
}

void TranscriptView::replay_word_range(uint64_t item_id, uint64_t word_index, uint64_t start_ms,
                                       uint64_t end_ms, std::string_view word, UiContext& ui) {
  const std::pair<uint64_t, uint64_t> word_key{item_id, word_index};
  // Set whether or not the command can be sent, so the chosen word lights up even when the status
  // line says that no backend is running.
  replay_highlight = word_key;
  const bool sent = send_ipc_command(backend_child ? &*backend_child : nullptr,
                                     IpcCommand{IpcCommand::ReplayRange{start_ms, end_ms}});
  push_status(sent ? SharedText(format_text(kReplaySent(ui_lang), word, start_ms, end_ms))
                   : SharedText(kReplayNotSent(ui_lang)));
  ui.request_redraw();
  // The timer may fire after the view has gone, so it holds the liveness token weakly instead of
  // capturing this.
  std::weak_ptr<TranscriptView*> alive = alive_;
  ui.start_timer(kReplayHighlightDuration, [alive, word_key, &ui] {
    auto view = alive.lock();
    // The key is compared again because another word may have been chosen within the 1400 ms: if
    // word 3 was replaced by word 4, the timer of word 3 leaves the highlight of word 4 in place.
    if (!view || (*view)->replay_highlight != word_key) return;
    (*view)->replay_highlight.reset();
    ui.request_redraw();
  });
}

}  // namespace studio
