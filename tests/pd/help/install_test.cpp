// `cmake --install --component pd` into a prefix (the other component, the
// LV2 bundle, goes to a folder outside it): one folder orvex/ with the
// plug-ins, their help patches, the abstractions built on them, README.md and
// LICENSE, which Pd loads from and finds the help patches in; and the default
// prefix is a folder that Pd searches.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "help_support.hpp"

namespace {

class Install : public ::testing::Test {
  protected:
    void SetUp() override {
        objects = helptest::builtObjects();
        ASSERT_FALSE(objects.empty());
        prefix = pdtest::makeTempDir() + "/prefix";
        const helptest::Command install = helptest::run(
            helptest::quote(helptest::build().cmake) + " --install " +
            helptest::quote(helptest::build().binaryDir) + " --component pd --prefix " +
            helptest::quote(prefix));
        ASSERT_EQ(install.status, 0) << install.output;
    }
    std::vector<std::string> objects;
    std::string prefix;
};

TEST_F(Install, PutsThePluginsTheirHelpReadmeAndLicenseInOneFolder) {
    EXPECT_EQ(helptest::filesBelow(prefix),
              helptest::expectedOrvexFolder(
                  objects, helptest::installedEndings(pdtest::pluginDir(), "amd64", ".l_amd64")));
}

TEST_F(Install, PdLoadsEveryObjectFromTheInstalledFolder) {
    const std::string folder = prefix + "/orvex";
    const std::vector<std::string> everything = helptest::withAbstractions(objects);
    pdtest::Patch patch = helptest::everyObject(everything);
    pdtest::RunOptions options;
    options.extraArgs = {"-verbose"};
    pdtest::RunResult result;
    {
        helptest::PdFrom installed(folder);
        result = pdtest::runPatch(patch, options);
    }
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(helptest::consoleProblems(result), std::vector<std::string>())
        << result.consoleText();
    for (const std::string& object : objects) {
        EXPECT_TRUE(result.consoleContains("tried " + folder + "/" + object +
                                           pdtest::pdHost().installedFile + " and succeeded"))
            << object << "\n"
            << result.consoleText();
        EXPECT_FALSE(result.linesStartingWith("[orvex] " + object + ": ").empty()) << object;
    }
    for (const helptest::Abstraction& abstraction : helptest::builtAbstractions()) {
        EXPECT_TRUE(result.consoleContains("tried " + folder + "/" + abstraction.object +
                                           ".pd and succeeded"))
            << abstraction.object << "\n"
            << result.consoleText();
    }
}

TEST_F(Install, TheHelpMenuOfAnObjectOpensItsInstalledHelpPatch) {
    const std::string folder = prefix + "/orvex";
    const std::vector<std::string> everything = helptest::withAbstractions(objects);
    for (const std::string& object : everything) {
        SCOPED_TRACE(object);
        // What Pd's GUI sends for Help on the object's box: the popup action 2
        // at a point inside the box (the first one on the canvas).
        pdtest::Patch patch(50);
        // Created before the message box, so that it is the first box on the canvas, where the
        // click lands.
        patch.obj(object);
        // In a message box a semicolon directs what follows to a named receiver, here the canvas
        // of a patch called test.pd, so the name depends on the file the harness writes. The
        // backslash keeps the semicolon from ending the record in the patch file.
        const int help = patch.msg("\\; pd-test.pd done-popup 2 15 15");
        patch.connect(patch.loadbang(), 0, help, 0);
        pdtest::RunOptions options;
        options.extraArgs = {"-verbose"};
        pdtest::RunResult result;
        {
            helptest::PdFrom installed(folder);
            result = pdtest::runPatch(patch, options);
        }
        EXPECT_TRUE(
            result.consoleContains("tried " + folder + "/" + object + "-help.pd and succeeded"))
            << result.consoleText();
        // The opened help patch creates its own boxes in the same run, so failures among them show
        // up here too.
        EXPECT_EQ(helptest::consoleProblems(result), std::vector<std::string>())
            << result.consoleText();
    }
}

// The prefix a fresh build folder chooses by itself, and one given to it.
TEST(InstallPrefix, DefaultsToThePerUserFolderThatPdSearches) {
    const std::string home = pdtest::makeTempDir();
    // The cases cover a home folder, an empty HOME, which falls back to the system-wide folder,
    // and an explicit prefix, which wins over the default.
    struct Case {
        std::string environment, argument, expected;
    } cases[] = {
        {"HOME=" + home, "", home + "/.local/lib/pd/extra"},
        {"HOME=", "", "/usr/local/lib/pd-externals"},
        {"HOME=" + home, "-DCMAKE_INSTALL_PREFIX=/opt/pd-externals", "/opt/pd-externals"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment + " " + c.argument);
        // Each case gets its own build folder, since a reused cache would keep the prefix chosen
        // by the case before.
        const std::string dir = home + "/configured-" + std::to_string(index++);
        // `env` changes HOME for this one command. The case's argument is appended unquoted, so an
        // empty one adds no word to the command line.
        const helptest::Command configure = helptest::run(
            "env " + helptest::quote(c.environment) + " " +
            helptest::quote(helptest::build().cmake) + " -S " +
            helptest::quote(helptest::build().sourceDir) + " -B " + helptest::quote(dir) +
            " -DORVEX_BUILD_PLUGINS=OFF -DORVEX_BUILD_TESTS=OFF -DORVEX_BUILD_BENCHMARKS=OFF " +
            c.argument);
        ASSERT_EQ(configure.status, 0) << configure.output;
        std::ifstream cache(dir + "/CMakeCache.txt");
        std::string prefix;
        for (std::string line; std::getline(cache, line);) {
            // The configure step records the chosen prefix in the cache. If no line matches,
            // `prefix` stays empty and the comparison fails.
            if (line.rfind("CMAKE_INSTALL_PREFIX:PATH=", 0) == 0)
                prefix = line.substr(line.find('=') + 1);
        }
        EXPECT_EQ(prefix, c.expected);
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
