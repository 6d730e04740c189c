// The real voice_engine downloads a generated model folder from a local nginx on the view's
// request, and the view marks the model installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/account/model_downloads.h"
#include "app/account/model_scan.h"
#include "tests/app/account/download_fixtures.h"
#include "tests/support/http_servers.h"
#include "tests/support/model_folder_fixtures.h"

#ifndef LC_VOICE_ENGINE
#error "the download component test needs the voice_engine program"
#endif

namespace studio::testing {
namespace {

// Writes the manifest of every file under `folder` (names relative, sizes exact).
void write_manifest(const fs::path& folder) {
  // Starting from an explicit array makes an empty folder dump as [] and not as null.
  nlohmann::json files = nlohmann::json::array();
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    files.push_back(
        {{"name", fs::relative(entry.path(), folder).string()}, {"size", entry.file_size()}});
  }
  // Opened only after the walk has ended, so the manifest does not list itself. The stream is a
  // temporary that closes with this statement, so the text is on disk before the server starts.
  std::ofstream(folder / "manifest.json") << nlohmann::json{{"files", files}}.dump();
}

TEST(RealDownload, TheEngineFetchesAGeneratedFolderAndTheViewMarksItInstalled) {
  ModelHome home;
  test_support::ScratchFolder served("studio-served");
  // The served tree is laid out by repo name, the same name folder_of() puts under the models
  // folder.
  const std::string repo(spec_of("fa").repo);
  const fs::path source = fs::path(served.path()) / repo;
  auto made = test_support::makeModelFolder(
      {"--out", source.string(), "--kind", "aligner", "--size", "fa-tiny"});
  ASSERT_TRUE(made) << made.error().describe();
  write_manifest(source);
  auto server = test_support::NginxServer::start(served.path());
  ASSERT_TRUE(server) << server.error().describe();

  // Both variables must be set before the start, because the child process takes its environment
  // from this one.
  ScopedEnv program("RECORDER_NATIVE_BACKEND", LC_VOICE_ENGINE);
  ScopedEnv base_url("QUENDA_MODEL_BASE_URL", server->baseUrl());
  FakeUiContext ui;
  ViewStart start;
  start.model_states = updates::scan_all_models();
  auto view = std::make_unique<TranscriptView>(std::move(start));
  // Not ready after "fa": the view goes on to "korv-omega", which the server lacks.
  view->model = "korv-omega";
  ASSERT_EQ(updates::state_of(*view, "fa").presence, ModelState::Presence::Missing);

  updates::start_model_download(*view, "fa", ui);
  ASSERT_EQ(view->downloading_model, "fa");
  bool saw_progress = false;
  // The wait ends when no run is left, not when "fa" is done, so it also covers the follow-up run
  // for "korv-omega". The flag gathers what each pass sees: the folder starts out empty, so a
  // count above 0 must come from a progress line.
  ASSERT_TRUE(run_until(ui, [&] {
    const ModelState state = updates::state_of(*view, "fa");
    saw_progress |= state.presence == ModelState::Presence::Downloading && state.got > 0;
    return !view->downloading_model.has_value();
  }));
  const ModelState state = updates::state_of(*view, "fa");
  ASSERT_EQ(state.presence, ModelState::Presence::Installed) << state.message;
  EXPECT_TRUE(saw_progress);
  EXPECT_EQ(state.path, home.folder_of("fa").string());
  EXPECT_TRUE(fs::exists(home.folder_of("fa") / updates::kCompleteMarker));
  EXPECT_EQ(fs::file_size(home.folder_of("fa") / "model.safetensors"),
            fs::file_size(source / "model.safetensors"));
  // The byte count covers the whole folder, marker included, and not just the weights.
  EXPECT_EQ(state.bytes, updates::dir_size(home.folder_of("fa").string()));
  EXPECT_FALSE(view->download_child.has_value());
  const ModelState next = updates::state_of(*view, "korv-omega");
  EXPECT_EQ(next.presence, ModelState::Presence::Failed);
  EXPECT_NE(next.message.find("404"), std::string::npos) << next.message;
  // The chosen model failed, so nothing was ready to start a backend with, although "fa" is
  // installed.
  EXPECT_FALSE(view->backend_child.has_value());
}

}  // namespace
}  // namespace studio::testing
