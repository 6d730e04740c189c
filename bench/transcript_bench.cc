// Cost of placing one finished backend line into a full transcript ring (300 items), the work
// the UI thread does for every "text" event. "items_per_second" counts lines placed.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <string_view>

#include "app/core/transcript_view.h"

namespace {

using studio::TranscriptView;

// Lines of the kinds a live session sends: complete sentences, open phrases that merge, a
// Japanese line that splits, and a line with amounts that get notes.
constexpr std::array<std::string_view, 6> kLines = {
    "[14:03:27] [마이크] 오늘 회의를 시작하겠습니다",
    "[14:03:29] [시스템] 그래서 우리는",
    "[14:03:31] [시스템] 내일 다시 이야기를",
    "[14:03:33] [마이크] 今日は晴れです。明日は雨",
    "[14:03:35] [시스템] The price is $1,200 and it is 98.6°F at 3pm PST",
    "[14:03:37] [마이크] 네 알겠습니다 그럼 그렇게 진행하시죠",
};

std::unique_ptr<TranscriptView> full_view(studio::TranslateLang target) {
  studio::ViewStart start;
  auto view = std::make_unique<TranscriptView>(std::move(start));
  view->translate_lang = target;
  for (size_t i = 0; view->items.size() < studio::kTranscriptCapacity; ++i) {
    view->push_line_enriched(std::string(kLines[i % kLines.size()]), false, std::nullopt,
                             std::nullopt, {}, std::nullopt, {});
  }
  while (view->translator_queue->pop_job()) {
  }
  return view;
}

void place_lines(benchmark::State& state, studio::TranslateLang target) {
  auto view = full_view(target);
  size_t next = 0;
  for (auto _ : state) {
    view->push_line_enriched(std::string(kLines[next % kLines.size()]), false, "Me", std::nullopt,
                             {{"오늘", 0, 300}, {"회의를", 300, 700}},
                             studio::ProsodyInfo{0.2f, 0.5f, 120}, {});
    ++next;
    // The translator worker takes what the line queued, as it would between events.
    while (view->translator_queue->pop_job()) {
    }
    benchmark::DoNotOptimize(view->items.back().id);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["ring_items"] = static_cast<double>(view->items.size());
}

void BM_PushLineEnrichedFullRing(benchmark::State& state) {
  place_lines(state, studio::TranslateLang::Off);
}
BENCHMARK(BM_PushLineEnrichedFullRing);

void BM_PushLineEnrichedFullRingTranslating(benchmark::State& state) {
  place_lines(state, studio::TranslateLang::En);
}
BENCHMARK(BM_PushLineEnrichedFullRingTranslating);

void BM_ContinuousTailFullRing(benchmark::State& state) {
  auto view = full_view(studio::TranslateLang::Off);
  for (auto _ : state) benchmark::DoNotOptimize(view->continuous_tail(120));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContinuousTailFullRing);

}  // namespace
