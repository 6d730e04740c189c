// The model table, folder sizes and the presence rules, over folders made per case.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "app/account/model_scan.h"
#include "app/account/model_table.h"
#include "tests/app/account/model_fixtures.h"

namespace studio::testing {
namespace {

using updates::ModelSpec;
using Presence = ModelState::Presence;

TEST(ModelTable, HasTheThreeRowsInOrderAndLooksKeysUpExactly) {
  std::vector<std::string_view> keys;
  for (const ModelSpec& spec : updates::model_table()) {
    keys.push_back(spec.key);
    EXPECT_TRUE(spec.is_public);
    EXPECT_TRUE(spec.artifact_dir.has_value());
  }
  // The order is part of the check, so adding or moving a row means changing this list.
  EXPECT_EQ(keys, (std::vector<std::string_view>{"korv-omega-lite", "korv-omega", "fa"}));
  EXPECT_EQ(spec_of("korv-omega").repo, "qwen3_asr_1.7b_ko-KorvOmega-MLX");
  EXPECT_EQ(spec_of("fa").title, "문장 경계 정밀 보정");
  // Near misses of real keys: other case, a trailing space, nothing, a longer name. "apple-ane" is
  // a valid engine id but has no model, so it has no row either.
  for (std::string_view absent : {"Korv-omega", "korv-omega ", "", "fa-tiny", "apple-ane"}) {
    EXPECT_EQ(updates::find_model_spec(absent), nullptr) << absent;
  }
}

TEST(ModelTable, ModelPathFollowsTheOverrideThenHome) {
  TempHome home;
  const ModelSpec& lite = spec_of("korv-omega-lite");
  {
    // The override replaces the whole models folder; only the repo name is added to it.
    ScopedEnv models("QUENDA_MODELS_DIR", "/srv/m");
    EXPECT_EQ(updates::model_path(lite), "/srv/m/qwen3_asr_1.7b_ko-KorvOmega-MLX-lite");
  }
  {
    // Set but empty still counts as an override. Joining an empty folder with the repo name gives
    // a relative path without a leading slash.
    ScopedEnv models("QUENDA_MODELS_DIR", "");
    EXPECT_EQ(updates::model_path(lite), "qwen3_asr_1.7b_ko-KorvOmega-MLX-lite");
  }
  // With nullopt the variable is absent, which, unlike the empty value above, leads to the folder
  // under HOME.
  ScopedEnv models("QUENDA_MODELS_DIR", std::nullopt);
  EXPECT_EQ(updates::model_path(lite),
            (home.home() / "Library/Application Support/Quenda/models" / lite.repo).string());
  // With neither variable set, /tmp stands in for the home folder.
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(updates::model_path(lite),
            "/tmp/Library/Application Support/Quenda/models/qwen3_asr_1.7b_ko-KorvOmega-MLX-lite");
}

// The tree holds 10 + 20 + 1 = 31 bytes, 21 of them below "sub". Following either link would add
// the 5000 bytes from outside, so a wrong sum shows at once.
TEST(DirSize, CountsRegularFilesOnlyAndFollowsNoLink) {
  ModelHome home;
  const fs::path dir = home.models() / "tree";
  write_bytes(dir / "a", 10);
  write_bytes(dir / "sub/b", 20);
  write_bytes(dir / "sub/deeper/c", 1);
  write_bytes(home.home() / "outside/big", 5000);
  fs::create_symlink(home.home() / "outside", dir / "link_to_dir");
  fs::create_symlink(home.home() / "outside/big", dir / "link_to_file");
  EXPECT_EQ(updates::dir_size(dir.string()), 31u);
  EXPECT_EQ(updates::dir_size((dir / "sub").string()), 21u);
  // A missing folder counts as 0 and is no error, so callers can ask before anything has been
  // downloaded.
  EXPECT_EQ(updates::dir_size((home.models() / "none").string()), 0u);
  EXPECT_EQ(updates::dir_size((dir / "a").string()), 0u);  // a file is no folder
}

TEST(HasIncomplete, FindsTheExtensionAnywhereBelowWithoutFollowingLinks) {
  ModelHome home;
  const fs::path dir = home.models() / "cache";
  EXPECT_FALSE(updates::has_incomplete(dir.string()));  // missing folder
  // Three names that come close: another extension, the bare word, and an extension that merely
  // begins with it. The extension has to match in full.
  write_bytes(dir / "x.part", 1);
  write_bytes(dir / "incomplete", 1);  // the name alone is no extension
  write_bytes(dir / "a.incompleted", 1);
  EXPECT_FALSE(updates::has_incomplete(dir.string()));
  write_bytes(home.home() / "elsewhere/w.incomplete", 1);
  // The link's own name has no extension, so the unfinished file behind it could only be found by
  // entering the linked folder.
  fs::create_symlink(home.home() / "elsewhere", dir / "linked");
  EXPECT_FALSE(updates::has_incomplete(dir.string()));
  // Here the link itself carries the extension, and its own name decides. Despite that name, its
  // target exists.
  fs::create_symlink(home.home() / "elsewhere/w.incomplete", dir / "dangling.incomplete");
  EXPECT_TRUE(updates::has_incomplete(dir.string()));  // a link with the extension counts
  // Has to go before the last check, or that one would pass without the nested file being found.
  fs::remove(dir / "dangling.incomplete");
  write_bytes(dir / "hub/a/b/blob.incomplete", 3);
  EXPECT_TRUE(updates::has_incomplete(dir.string()));
}

// One presence case: the files put into the model's folder and what the scan must say.
struct PresenceCase {
  std::string name;
  std::vector<std::pair<std::string, size_t>> files;  // relative path, size
  Presence presence;
  // The size of all regular files in the folder, whatever the presence: a missing model still
  // reports its partial bytes.
  uint64_t bytes;
  // The file list can only make regular files, so a marker that is a folder needs its own switch.
  bool marker_is_folder = false;
};

// The rows pin down two ways to be installed. A marker of any kind is enough by itself, even
// beside partial files. Without one, the folder needs model.safetensors and config.json, and no
// .incomplete file below .cache. With 100 + 3 + 4 = 107 bytes, the same sizes give Missing when
// the 4 bytes are an unfinished file in the cache, and Installed when it lies elsewhere.
TEST(ScanModel, GivesEachPresenceFromTheFolder) {
  const std::vector<PresenceCase> cases = {
      {"nothing", {}, Presence::Missing, 0},
      {"only the marker", {{".quenda-complete", 7}}, Presence::Installed, 7},
      {"marker beside partial files",
       {{".quenda-complete", 2}, {"x.incomplete", 5}},
       Presence::Installed,
       7},
      {"marker as a folder", {}, Presence::Installed, 0, true},
      {"weights and configuration",
       {{"model.safetensors", 100}, {"config.json", 3}},
       Presence::Installed,
       103},
      {"with an unfinished file below the cache",
       {{"model.safetensors", 100}, {"config.json", 3}, {".cache/hub/blob.incomplete", 4}},
       Presence::Missing,
       107},
      {"with finished files in the cache",
       {{"model.safetensors", 100}, {"config.json", 3}, {".cache/hub/blob", 4}},
       Presence::Installed,
       107},
      {"an unfinished file outside the cache",
       {{"model.safetensors", 100}, {"config.json", 3}, {"w.incomplete", 4}},
       Presence::Installed,
       107},
      {"omega configuration only",
       {{"model.safetensors", 100}, {"omega_config.json", 3}},
       Presence::Missing,
       103},
      {"weights only", {{"model.safetensors", 100}}, Presence::Missing, 100},
      {"configuration only", {{"config.json", 3}}, Presence::Missing, 3},
  };
  for (const PresenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each row, so no file of one case can decide the next.
    ModelHome home;
    const fs::path folder = home.folder_of("korv-omega");
    for (const auto& [path, size] : c.files) write_bytes(folder / path, size);
    if (c.marker_is_folder) fs::create_directories(folder / ".quenda-complete");
    const ModelState state = updates::scan_model(spec_of("korv-omega"), std::nullopt);
    EXPECT_EQ(state.presence, c.presence);
    EXPECT_EQ(state.bytes, c.bytes);
    EXPECT_FALSE(state.dev_artifact);
    if (c.presence == Presence::Installed) {
      EXPECT_EQ(state.path, folder.string());
    }
  }
}

TEST(ScanModel, DeveloperArtifactRootsAndTheEditionSwitch) {
  // Both roots are relative to HOME and are searched in this order.
  const fs::path first = "Library/Application Support/Quenda/engines/korv-omega/artifacts";
  const fs::path second = "qwen3-asr-ko/private_korv_omega_mac/artifacts";
  const std::string artifact = std::string(*spec_of("fa").artifact_dir);
  struct Case {
    std::string name;
    // Unset and empty differ: nullopt leaves the switch off, while an empty value turns it on.
    std::optional<std::string> dev_switch;
    std::vector<fs::path> roots_with_weights;
    // The path is relative to the program's folder; nullopt means that there is no such file.
    std::optional<std::string> edition;  // content of ../Resources/edition.txt
    bool installed;
    fs::path expected_root;
  };
  // The public edition turns developer artifacts off even when the switch is on. The word is
  // compared after trimming blanks and line breaks, so "  public \t" counts, but as a whole, so
  // "public edition" does not.
  const std::vector<Case> cases = {
      {"switch unset", std::nullopt, {first, second}, std::nullopt, false, {}},
      {"empty switch turns it on, first root wins", "", {first, second}, std::nullopt, true, first},
      {"second root alone", "1", {second}, std::nullopt, true, second},
      {"no root holds it", "1", {}, std::nullopt, false, {}},
      {"public edition with a line break", "1", {first}, "public\n", false, {}},
      {"public edition padded", "1", {first}, "  public \t", false, {}},
      {"another edition", "1", {first}, "private", true, first},
      {"edition word inside more text", "1", {first}, "public edition", true, first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelHome home;
    home.dev_switch().set(c.dev_switch);
    for (const fs::path& root : c.roots_with_weights) {
      // The weights alone are enough for a developer artifact: no configuration and no marker is
      // written here.
      write_bytes(home.home() / root / artifact / "model.safetensors", 9);
    }
    const fs::path exe = home.home() / "App/Contents/MacOS";
    // Made for every row, so that ../Resources can be resolved through it.
    fs::create_directories(exe);
    if (c.edition) {
      fs::create_directories(home.home() / "App/Contents/Resources");
      std::ofstream(home.home() / "App/Contents/Resources/edition.txt") << *c.edition;
    }
    // The 5 bytes here against the 9 in a root show which folder was measured. This file is
    // neither weights nor marker, so the model's own folder never counts as installed.
    write_bytes(home.folder_of("fa") / "partial.bin", 5);
    const ModelState state = updates::scan_model(spec_of("fa"), exe.string());
    if (c.installed) {
      EXPECT_EQ(state.presence, Presence::Installed);
      EXPECT_TRUE(state.dev_artifact);
      EXPECT_EQ(state.path, (home.home() / c.expected_root / artifact).string());
      EXPECT_EQ(state.bytes, 9u);
    } else {
      EXPECT_EQ(state.presence, Presence::Missing);
      EXPECT_EQ(state.bytes, 5u);  // what lies in the model's own folder
    }
  }
}

TEST(ScanAllModels, HasOneEntryPerRow) {
  ModelHome home;
  write_bytes(home.folder_of("fa") / ".quenda-complete", 4);
  write_bytes(home.folder_of("korv-omega") / "model.safetensors", 6);
  const ModelStates states = updates::scan_all_models();
  // Stops here on a wrong count, before at() could throw for a missing key.
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states.at("fa"), ModelState::installed_at(home.folder_of("fa").string(), 4, false));
  EXPECT_EQ(states.at("korv-omega"), ModelState::missing_with(6));
  // A model whose folder does not exist still has an entry, with 0 bytes.
  EXPECT_EQ(states.at("korv-omega-lite"), ModelState::missing_with(0));
}

TEST(RequiredModels, FollowTheEngineId) {
  // The match is exact, and an unknown id falls back to the lite model, as do the empty one and
  // the one in capitals. Only "apple-ane" needs nothing. For "korv-omega-fa" the order matters:
  // the main model comes before the aligner.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"apple-ane", {}},
      {"korv-omega-lite", {"korv-omega-lite"}},
      {"korv-omega", {"korv-omega"}},
      {"korv-omega-fa", {"korv-omega", "fa"}},
      {"zor-u6", {"korv-omega-lite"}},
      {"", {"korv-omega-lite"}},
      {"KORV-OMEGA", {"korv-omega-lite"}},
  };
  for (const auto& [engine, keys] : cases) {
    EXPECT_EQ(required_models(engine), keys) << engine;
  }
  // With no states at all, an engine that needs no model is ready, while one that falls back to
  // the lite model is not: an absent entry counts as not installed.
  EXPECT_TRUE(chosen_ready(ModelStates{}, "apple-ane"));
  EXPECT_FALSE(chosen_ready(ModelStates{}, "zor-u6"));
  ModelStates states;
  states["korv-omega"] = ModelState::installed_at("/m", 1, false);
  states["fa"] = ModelState::failed_with("x", 0);
  // A failed model counts as missing, so it is the next to be fetched. The installed main model is
  // passed over.
  EXPECT_EQ(next_missing(states, "korv-omega-fa"), "fa");
  states["fa"] = ModelState::installed_at("/f", 1, false);
  EXPECT_TRUE(chosen_ready(states, "korv-omega-fa"));
}

}  // namespace
}  // namespace studio::testing
