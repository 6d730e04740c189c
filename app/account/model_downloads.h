// The view's model downloads: one run of `voice_engine --download-model <key>` at a time, its
// event lines read on a thread and applied on the UI thread while the run's generation is
// current, the aligner fetched after the main model, and the live backend restarted once the
// chosen engine's last model has arrived.
// Thread rule: every function here runs on the UI thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/core/backend_msg.h"
#include "app/core/transcript_view.h"
#include "app/core/ui_context.h"

namespace studio::updates {

// The window's models page in the view's page selector.
inline constexpr uint8_t kNavModels = 5;

inline constexpr std::string_view kDownloadStartFailed = "내려받기를 시작하지 못했어요: {}";
inline constexpr std::string_view kDownloadingStatus = "'{}' 내려받는 중…";
inline constexpr std::string_view kDownloadIncomplete =
    "받은 모델 파일이 완전하지 않아요. 다시 시도해 주세요.";
inline constexpr std::string_view kDownloadStalled =
    "내려받기가 중간에 멈췄어요. 다시 시도하면 받은 부분부터 이어서 받습니다.";
inline constexpr std::string_view kDownloadCancelled =
    "내려받기를 멈췄어요. 다시 받으면 이어서 받습니다.";

// A copy of the key's state; Missing with 0 bytes when it has none.
ModelState state_of(const TranscriptView& view, std::string_view key);

// Rescans every row but the one downloading, shows the models page and redraws.
void open_models(TranscriptView& view, UiContext& ui);

// Starts the download run of `key`. Does nothing while a run is active or for a key without a
// row. A program that cannot start leaves the key Failed with the system's error text.
void start_model_download(TranscriptView& view, std::string_view key, UiContext& ui);

// Ends the active run (killed and reaped), rescans its model and says so; nothing without one.
void cancel_model_download(TranscriptView& view, UiContext& ui);

// Applies one event of the run of `key`: progress, an error, done, or the output's end.
// Other messages are ignored.
void apply_download(TranscriptView& view, std::string_view key, Event event, UiContext& ui);

// Kills and reaps the download child, if there is one; errors are ignored.
void kill_downloader(TranscriptView& view);

// Makes the core's probe, scan and download start use the functions above.
void install_model_services();

}  // namespace studio::updates
