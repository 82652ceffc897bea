// The plug-ins on their ARM targets, 32-bit hard-float (armhf) or 64-bit
// (arm64), named by ORVEX_ARM_ARCH: each ARM build runs in Debian's Pd for
// that architecture under qemu-arm-static or qemu-aarch64-static and must
// load, report and sound as the x86-64 build of the same patch does in the
// native Pd.
//
// Needs ORVEX_ARM_SYSROOT (a sysroot holding the ARM Pd, see tools/arm/) and
// ORVEX_ARM_PLUGIN_DIR (the ARM plug-ins), and the emulator on PATH; without
// them every test is skipped. ORVEX_ARM_CPU picks the emulated core (for
// example "cortex-a15,neon=off"), and ORVEX_ARM_CODE names the code flavour
// each plug-in must report taking on it ("NEON", "VFPv3-D16"). With
// ORVEX_ARM_PD=pd64 the sysroot's double-precision Pd (Debian 13's) runs the
// plug-ins built for it (NAME~.linux-CPU-64.so), against the x86-64 ones in
// Debian 13's pd64 (pdtest::PdHost).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "pd_harness.hpp"
#include "performance.hpp"

namespace {

using pdtest::PluginCase;
using pdtest::pluginCases;
using pdtest::reportPrefix;

bool isFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string envOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// The full path of `program` on PATH.
std::optional<std::string> findOnPath(const std::string& program) {
    const std::string path = envOr("PATH", "");
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string candidate = path.substr(start, end - start) + "/" + program;
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Where the ARM Pd and plug-ins are, or why the tests cannot run.
struct ArmTarget {
    std::string pdCommand;  // the emulator running the ARM Pd
    std::string pluginDir;
    std::string ending;   // of the plug-in files that Pd loads: ".pd_linux", ".linux-armv7-64.so"
    std::string native;   // the x86-64 Pd to compare with (pdtest::PdHost)
    std::string code;     // the code flavour the plug-ins must take, when given
    std::string missing;  // empty when everything is there

    std::string pluginPath(const std::string& name) const {
        return pluginDir + "/" + name + "~" + ending;
    }
};

const ArmTarget& armTarget() {
    static const ArmTarget target = [] {
        ArmTarget found;
        const std::string sysroot = envOr("ORVEX_ARM_SYSROOT", "");
        found.pluginDir = envOr("ORVEX_ARM_PLUGIN_DIR", "");
        const pdtest::ArmArch arch = pdtest::armArch();
        const auto emulator = arch.emulator.empty() ? std::nullopt : findOnPath(arch.emulator);
        const bool pd64 = envOr("ORVEX_ARM_PD", "pd") == "pd64";
        const std::string pd = sysroot + "/usr/lib/puredata/bin/" + (pd64 ? "pd64" : "pd");
        found.ending = pd64 ? ".linux-" + arch.cpu + "-64.so" : ".pd_linux";
        found.native = pd64 ? "debian13-64" : pdtest::pdHost().name;
        if (sysroot.empty() || found.pluginDir.empty()) {
            found.missing = "ORVEX_ARM_SYSROOT and ORVEX_ARM_PLUGIN_DIR are not set";
        } else if (arch.emulator.empty()) {
            found.missing = "unknown ORVEX_ARM_ARCH " + arch.name;
        } else if (!emulator) {
            found.missing = "no ARM emulator (" + arch.emulator + ")";
        } else if (!isFile(pd)) {
            found.missing = "no " + arch.name + " Pd at " + pd;
        } else {
            const std::string cpu = envOr("ORVEX_ARM_CPU", "");
            found.pdCommand = shellQuote(*emulator) +
                              (cpu.empty() ? "" : " -cpu " + shellQuote(cpu)) + " -L " +
                              shellQuote(sysroot) + " " + shellQuote(pd);
            found.code = envOr("ORVEX_ARM_CODE", "");
        }
        return found;
    }();
    return target;
}

// Sets an environment variable for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// Options that load every plug-in of `plugins` from `dir` before the patch
// opens, when `preload` is set: then every object is created after all the
// plug-ins' setup functions ran, which is where one plug-in's symbols binding
// to another's would show.
pdtest::RunOptions loadOptions(const std::vector<const PluginCase*>& plugins,
                               const std::string& dir, bool preload) {
    pdtest::RunOptions options;
    if (preload) {
        for (const PluginCase* plugin : plugins) {
            options.extraArgs.push_back("-lib");
            options.extraArgs.push_back(dir + "/" + plugin->name + "~");
        }
    }
    return options;
}

pdtest::RunResult runNative(const std::vector<const PluginCase*>& plugins, bool preload = false) {
    pdtest::Patch patch = pdtest::performance(plugins);
    pdtest::RunOptions options = loadOptions(plugins, pdtest::pluginDir(), preload);
    options.pd = pdtest::pdHost(armTarget().native).command;
    return pdtest::runPatch(patch, options);
}

pdtest::RunResult runArm(const std::vector<const PluginCase*>& plugins, bool preload = false) {
    const ScopedEnv pd("ORVEX_PD", armTarget().pdCommand);
    const ScopedEnv dir("ORVEX_PD_PLUGIN_DIR", armTarget().pluginDir);
    pdtest::Patch patch = pdtest::performance(plugins);
    return pdtest::runPatch(patch, loadOptions(plugins, armTarget().pluginDir, preload));
}

// Whether both builds of the plug-in exist; otherwise the reason to skip.
std::string missingBuild(const PluginCase& plugin) {
    if (!armTarget().missing.empty()) return armTarget().missing;
    if (!isFile(armTarget().pluginPath(plugin.name)))
        return "no " + pdtest::armArch().name + " build of " + plugin.name + "~";
    const pdtest::PdHost native = pdtest::pdHost(armTarget().native);
    if (!native.missing.empty()) return native.missing;
    if (!isFile(pdtest::pluginDir() + "/" + plugin.name + "~" + native.pluginFile)) {
        return "no x86-64 build of " + plugin.name + "~" + native.pluginFile;
    }
    return "";
}

// The checks every run on ARM must pass for one plug-in, against the x86-64
// run of the same patch.
void expectSameAsNative(const PluginCase& plugin, const pdtest::RunResult& arm,
                        const pdtest::RunResult& native) {
    SCOPED_TRACE(plugin.name + "~");
    const std::string loadPrefix = "[orvex] " + plugin.name + "~: ";
    EXPECT_EQ(arm.linesStartingWith(loadPrefix),
              std::vector<std::string>{std::to_string(plugin.inputs) + " inputs, " +
                                       std::to_string(plugin.outputs) + " outputs"})
        << arm.consoleText();
    // The choice of code flavour is posted at Pd's debug level, which Pd
    // 0.53 marks "verbose(3): " on its console and Pd 0.55 does not.
    if (!armTarget().code.empty()) {
        const std::string line = "[orvex] " + plugin.name + "~ code: ";
        std::vector<std::string> codes = arm.linesStartingWith("verbose(3): " + line);
        for (const std::string& code : arm.linesStartingWith(line)) codes.push_back(code);
        EXPECT_EQ(codes, std::vector<std::string>{armTarget().code}) << arm.consoleText();
    }

    const auto report = arm.linesStartingWith(reportPrefix(plugin));
    EXPECT_EQ(report.size(), static_cast<std::size_t>(plugin.controls)) << arm.consoleText();
    for (const std::string& line : report) {
        EXPECT_NE(line.find(" " + plugin.pathRoot), std::string::npos) << line;
    }
    EXPECT_EQ(report, native.linesStartingWith(reportPrefix(plugin)));

    pdtest::expectSameRecordings(plugin, arm, native, "ARM");
}

void expectCleanRun(const pdtest::RunResult& result) {
    EXPECT_EQ(result.exitCode, 0) << result.consoleText();
    EXPECT_FALSE(result.consoleContains("couldn't create")) << result.consoleText();
    EXPECT_FALSE(result.consoleContains("error:")) << result.consoleText();
}

class ArmPlugin : public ::testing::TestWithParam<PluginCase> {};

TEST_P(ArmPlugin, LoadsReportsAndSoundsAsOnX86) {
    const PluginCase& plugin = GetParam();
    const std::string missing = missingBuild(plugin);
    if (!missing.empty()) GTEST_SKIP() << missing;

    const auto arm = runArm({&plugin});
    const auto native = runNative({&plugin});
    expectCleanRun(arm);
    expectCleanRun(native);
    expectSameAsNative(plugin, arm, native);
}

// CTest names each instance after the printed case: .../lentra and so on.
INSTANTIATE_TEST_SUITE_P(Plugins, ArmPlugin, ::testing::ValuesIn(pluginCases()));

// Symbols of one plug-in must not bind to another's: all of them loaded into
// one ARM Pd before any object exists, each object with its own report and
// sound.
TEST(ArmPlugins, AllShareOneArmPd) {
    if (!armTarget().missing.empty()) GTEST_SKIP() << armTarget().missing;
    std::vector<const PluginCase*> present;
    for (const PluginCase& plugin : pluginCases()) {
        if (missingBuild(plugin).empty()) present.push_back(&plugin);
    }
    if (present.size() < 2) GTEST_SKIP() << "fewer than two plug-ins built for both targets";

    const auto arm = runArm(present, true);
    const auto native = runNative(present, true);
    expectCleanRun(arm);
    expectCleanRun(native);
    for (const PluginCase* plugin : present) expectSameAsNative(*plugin, arm, native);
}

// A plug-in without a case here would go to the target untested.
TEST(ArmPlugins, EveryArmBuildHasACase) {
    if (!armTarget().missing.empty()) GTEST_SKIP() << armTarget().missing;
    DIR* folder = opendir(armTarget().pluginDir.c_str());
    ASSERT_NE(folder, nullptr) << armTarget().pluginDir;
    const std::string suffix = "~" + armTarget().ending;
    std::vector<std::string> unknown;
    int built = 0;
    while (dirent* entry = readdir(folder)) {
        const std::string file = entry->d_name;
        if (file.size() <= suffix.size() ||
            file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        ++built;
        const std::string name = file.substr(0, file.size() - suffix.size());
        const auto& cases = pluginCases();
        if (std::none_of(cases.begin(), cases.end(),
                         [&](const PluginCase& c) { return c.name == name; })) {
            unknown.push_back(name);
        }
    }
    closedir(folder);
    EXPECT_GT(built, 0) << "no plug-ins in " << armTarget().pluginDir;
    EXPECT_TRUE(unknown.empty()) << "no case for " << ::testing::PrintToString(unknown);
}

}  // namespace
