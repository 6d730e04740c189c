/*
 * Tests the model registry against real folders on disk. The fixture points the models folder
 * variable at a scratch folder, and tests make a model count as installed by creating its marker
 * file there. Table tests fix the ids, names and display order, path tests fix how settings become
 * folders, and the fixture tests check completeness, fallbacks, choice resolution and the JSON
 * list. Environment and current folder belong to the whole process, so changes to them are undone
 * at the end of their scope.
 */
#include "engine/model/model_registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "tests/support/model_folder_fixtures.h"

namespace {

namespace fs = std::filesystem;
namespace registry = engine::ModelRegistry;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // nullopt unsets the variable, which differs from setting it to an empty string. The name is
  // kept as a bare pointer, so it must outlive this object.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string before the change, because the memory getenv returns may be overwritten
    // by setenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

class RegistryFolders : public ::testing::Test {
 protected:
  // Makes the folder of `modelId` complete by its marker.
  void markComplete(const std::string& modelId) {
    // folderName gives an optional that is dereferenced here, so modelId must be an id the
    // registry knows.
    touch(fs::path(models_.path()) / *registry::folderName(modelId) / ".quenda-complete");
  }
  std::string folderOf(const std::string& modelId) {
    return (fs::path(models_.path()) / *registry::folderName(modelId)).string();
  }

  test_support::ScratchFolder models_{"registry-models"};
  // Declared after models_ because its initializer reads models_.path(). Destruction runs in
  // reverse, so the variable is restored before the scratch folder object goes.
  ScopedEnv env_{registry::kModelsDirVariable, models_.path()};
};

TEST(RegistryTables, FolderNamesAreTheLastRepositoryComponent) {
  const std::pair<const char*, const char*> expected[] = {
      {"korv-omega-lite", "qwen3_asr_1.7b_ko-KorvOmega-MLX-lite"},
      {"korv-omega", "qwen3_asr_1.7b_ko-KorvOmega-MLX"},
      {"korv-omega-zor-u6", "qwen3_asr_1.7b_ko-KorvOmega-ZorU6"},
      {"fa", "qwen3_forced_aligner_0.6b-KorvOmega-MLX"},
      {"fa-tiny", "qwen3_forced_aligner_tiny-KorvOmega-MLX"},
  };
  // The size check makes a repository added to the registry fail here until this table lists it
  // too.
  ASSERT_EQ(registry::repos().size(), std::size(expected));
  for (const auto& [id, name] : expected) {
    EXPECT_EQ(registry::folderName(id), std::optional<std::string>(name)) << id;
  }
  // apple-ane is a choice without a model folder, and ids are matched with their exact case, so FA
  // is not fa.
  EXPECT_FALSE(registry::folderName("apple-ane"));
  EXPECT_FALSE(registry::folderName(""));
  EXPECT_FALSE(registry::folderName("FA"));
}

TEST(RegistryTables, ChoicesInDisplayOrderNameKnownModels) {
  std::vector<std::string> ids;
  for (const auto& choice : registry::choices()) {
    ids.push_back(choice.id);
    if (choice.id != "apple-ane") {
      EXPECT_TRUE(registry::folderName(choice.asr)) << choice.id;
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"apple-ane", "korv-omega-lite", "korv-omega",
                                           "korv-omega-fa", "zor-u6"}));
  EXPECT_EQ(registry::choices()[3].label, "정밀 모델 + 문장 맞추기");
}

TEST(RegistryPaths, ModelsFolderSettingWithTildeAndDefault) {
  ScopedEnv home("HOME", "/home/tester");
  // A tilde is expanded at the start of the setting, not inside it, so /a/~/b stays as written. An
  // empty setting gives the same default as an unset one.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"/data/models", "/data/models"},
      {"~", "/home/tester"},
      {"~/m", "/home/tester/m"},
      {"rel/m", "rel/m"},
      {"/a/~/b", "/a/~/b"},
      {"", "/home/tester/Library/Application Support/Quenda/models"},
      {std::nullopt, "/home/tester/Library/Application Support/Quenda/models"},
  };
  for (const auto& [setting, expected] : cases) {
    ScopedEnv models(registry::kModelsDirVariable, setting);
    EXPECT_EQ(registry::quendaModelsDir(), expected) << setting.value_or("(unset)");
  }
}

TEST(RegistryPaths, ExecutableDirHoldsThisTestProgram) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(registry::executableDir(), self.parent_path().string());
}

TEST(RegistryPaths, KernelLibraryIsLookedUpBesideTheProgramThenInTheCurrentFolder) {
  test_support::ScratchFolder cwd("registry-cwd");
  const fs::path old = fs::current_path();
  fs::current_path(cwd.path());
  const fs::path besideProgram =
      fs::path(registry::executableDir()) / "KorvInfinityKernels.metallib";
  // A copy beside the program wins, so when one exists the fallback to the current folder cannot
  // be observed and the else branch just expects that copy.
  const bool programCopy = fs::exists(besideProgram);
  if (!programCopy) {
    EXPECT_FALSE(registry::metallibURL());
    touch(fs::path(cwd.path()) / "KorvInfinityKernels.metallib");
    EXPECT_EQ(registry::metallibURL(), cwd.file("KorvInfinityKernels.metallib"));
  } else {
    EXPECT_EQ(registry::metallibURL(), besideProgram.string());
  }
  // The checks above are EXPECTs, so a failed one still gets here and later tests do not inherit
  // the scratch folder as their current folder.
  fs::current_path(old);
}

TEST_F(RegistryFolders, CompletenessByMarkerOrByWeightsAndConfig) {
  const fs::path dir = folderOf("korv-omega");
  struct Case {
    std::set<std::string> files;
    bool complete;
  };
  // The marker alone is enough; without it, weights and config must both be present. A .part file
  // does not count as weights.
  const Case cases[] = {
      {{}, false},
      {{".quenda-complete"}, true},
      {{"model.safetensors"}, false},
      {{"omega_config.json"}, false},
      {{"model.safetensors", "omega_config.json"}, true},
      {{"vocab.json", "model.safetensors.part", "omega_config.json"}, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const std::string& file : c.files) touch(dir / file);
    EXPECT_EQ(registry::modelIsComplete(dir.string()), c.complete) << c.files.size();
    EXPECT_EQ(registry::modelDir("korv-omega").has_value(), c.complete);
  }
  // The marker counts whatever kind of entry it is.
  fs::remove_all(dir);
  fs::create_directories(dir / ".quenda-complete");
  EXPECT_TRUE(registry::modelIsComplete(dir.string()));
  EXPECT_FALSE(registry::modelIsComplete(folderOf("fa")));
}

TEST_F(RegistryFolders, AlignerFallsBackToTheTinyOne) {
  EXPECT_FALSE(registry::modelDir("fa"));
  markComplete("fa-tiny");
  EXPECT_EQ(registry::modelDir("fa"), folderOf("fa-tiny"));
  // The full aligner takes over as soon as it is complete, while asking for fa-tiny by name still
  // gives the tiny one.
  markComplete("fa");
  EXPECT_EQ(registry::modelDir("fa"), folderOf("fa"));
  EXPECT_EQ(registry::modelDir("fa-tiny"), folderOf("fa-tiny"));
  EXPECT_FALSE(registry::modelDir("unknown"));
}

TEST_F(RegistryFolders, ResolveChoiceTable) {
  struct Case {
    std::set<std::string> installed;
    std::string choice;
    std::optional<std::string> dirOf;  // model id whose folder is expected
    std::string tier;
    bool useFA;
  };
  // Choices match without regard to case. The tier comes from the choice, but the folder depends
  // on what is installed: lite with korv-omega and korv-omega-zor-u6 present takes the latter, and
  // zor-u6 with korv-omega-lite and korv-omega takes korv-omega. useFA is true for zor-u6 and
  // korv-omega-fa even with no aligner, while korv-omega and unknown choices need fa or fa-tiny
  // installed.
  const Case cases[] = {
      {{"korv-omega"}, "apple-ane", std::nullopt, "apple-ane", false},
      {{"korv-omega"}, "APPLE-ANE", std::nullopt, "apple-ane", false},
      {{}, "lite", std::nullopt, "lite", false},
      {{"korv-omega", "korv-omega-zor-u6"}, "LITE", "korv-omega-zor-u6", "lite", false},
      {{"korv-omega", "korv-omega-lite"}, "korv-omega-lite", "korv-omega-lite", "lite", false},
      {{"korv-omega"}, "Lite", "korv-omega", "lite", false},
      {{"korv-omega-lite", "korv-omega"}, "zor-u6", "korv-omega", "zor-u6", true},
      {{"korv-omega-lite"}, "korv-omega-fa", "korv-omega-lite", "zor-u6", true},
      {{}, "korv-omega-zor-u6", std::nullopt, "zor-u6", true},
      {{"korv-omega"}, "korv-omega", "korv-omega", "zor-u6", false},
      {{"korv-omega", "fa-tiny"}, "korv-omega", "korv-omega", "zor-u6", true},
      {{"korv-omega-lite", "fa"}, "something-else", "korv-omega-lite", "zor-u6", true},
      {{}, "", std::nullopt, "zor-u6", false},
  };
  for (const Case& c : cases) {
    // The folder is made again under the same path, so the variable set by the fixture stays valid
    // while each case starts with nothing installed.
    fs::remove_all(models_.path());
    fs::create_directories(models_.path());
    for (const std::string& id : c.installed) markComplete(id);
    const auto resolved = registry::resolveASRModelDir(c.choice);
    const std::optional<std::string> expectedDir =
        c.dirOf ? std::optional<std::string>(folderOf(*c.dirOf)) : std::nullopt;
    EXPECT_EQ(resolved.dir, expectedDir) << c.choice;
    EXPECT_EQ(resolved.canonicalTier, c.tier) << c.choice;
    EXPECT_EQ(resolved.useFA, c.useFA) << c.choice;
  }
}

TEST_F(RegistryFolders, InstalledFlagsFollowTheFolders) {
  struct Case {
    std::set<std::string> installed;
    std::set<std::string> expected;  // choice ids marked installed
  };
  // Stricter than resolving: korv-omega-lite plus fa does not mark korv-omega-fa, although
  // resolving that choice would fall back to the lite folder. zor-u6 is marked by either
  // korv-omega-zor-u6 or korv-omega.
  const Case cases[] = {
      {{}, {"apple-ane"}},
      {{"korv-omega"}, {"apple-ane", "korv-omega", "zor-u6"}},
      {{"korv-omega", "fa-tiny"}, {"apple-ane", "korv-omega", "korv-omega-fa", "zor-u6"}},
      {{"korv-omega-lite", "fa"}, {"apple-ane", "korv-omega-lite"}},
      {{"korv-omega-zor-u6"}, {"apple-ane", "zor-u6"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(models_.path());
    fs::create_directories(models_.path());
    for (const std::string& id : c.installed) markComplete(id);
    const auto items = registry::listModels();
    // ASSERT, because the loop below indexes choices() by the position in items.
    ASSERT_EQ(items.size(), registry::choices().size());
    std::set<std::string> installed;
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].id, registry::choices()[i].id);
      EXPECT_EQ(items[i].label, registry::choices()[i].label);
      if (items[i].installed) installed.insert(items[i].id);
    }
    EXPECT_EQ(installed, c.expected) << c.installed.size();
  }
}

TEST_F(RegistryFolders, ModelListJsonIsTheEventShape) {
  const nlohmann::json list = registry::modelListJson(registry::listModels());
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0],
            (nlohmann::json{
                {"id", "apple-ane"}, {"label", "빠른 인식 (설치 없음)"}, {"installed", true}}));
  // Three keys per item, so adding a field to the event fails here.
  for (const auto& item : list) EXPECT_EQ(item.size(), 3u);
}

}  // namespace
