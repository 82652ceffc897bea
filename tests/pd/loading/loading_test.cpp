// How the plug-ins load: what they export, what loading does to the FPU, and
// all of them side by side in one Pd.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <m_pd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "pd_harness.hpp"

// The few Pd data symbols a plug-in binds at load time, so that it can be
// opened without Pd (its functions bind lazily and are never called here).
t_symbol s_signal;
t_symbol s_bang;
// Needs a definition although it is a function: where a plug-in takes its address rather than
// calling it, the reference is resolved at load, even with lazy binding.
void nullfn(void) {}

namespace {

struct Plugin {
    std::string name;  // "lentra"
    std::string path;
};

// The order is whatever readdir gives. A folder that can't be opened yields an empty list, over
// which the looping tests check nothing; the test that looks for each engine's plug-in is the one
// that notices.
std::vector<Plugin> builtPlugins() {
    std::vector<Plugin> plugins;
    const std::string dir = pdtest::pluginDir();
    const std::string suffix = "~.pd_linux";
    if (DIR* folder = opendir(dir.c_str())) {
        while (dirent* entry = readdir(folder)) {
            const std::string file = entry->d_name;
            // The size test keeps the subtraction from wrapping around on short names and rejects
            // a file named just like the suffix. For "lentra~.pd_linux", 16 characters less the
            // suffix's 10 leave "lentra".
            if (file.size() > suffix.size() &&
                file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0) {
                plugins.push_back({file.substr(0, file.size() - suffix.size()), dir + "/" + file});
            }
        }
        closedir(folder);
    }
    return plugins;
}

// Collects standard output only and drops the exit status, so a command that fails without output
// looks like one that printed nothing. A line longer than 511 characters would be split over
// several entries.
std::vector<std::string> commandLines(const std::string& command) {
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[512];
    while (pipe != nullptr && std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        std::string line = buffer;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
    }
    if (pipe != nullptr) pclose(pipe);
    return lines;
}

TEST(Loading, EveryEngineOfTheBuildHasItsPlugin) {
    const auto plugins = builtPlugins();
    int expected = 0;
    for (const char* name : {"lentra", "halvo", "aulette", "piano"}) {
        // An engine left out of the build isn't missed, but the count after the loop requires at
        // least one, so the test can't pass by skipping them all.
        if (!pdtest::pluginBuilt(name)) continue;
        ++expected;
        bool found = false;
        for (const Plugin& plugin : plugins) found |= plugin.name == name;
        EXPECT_TRUE(found) << name << " missing from " << pdtest::pluginDir();
    }
    EXPECT_GE(expected, 1);
}

TEST(Loading, EachPluginExportsOnlyItsSetupFunction) {
    for (const Plugin& plugin : builtPlugins()) {
        // Lists the dynamic symbols the plug-in defines, one per line as address, type and name; T
        // marks a global function. If nm fails, there are no lines and the count of one fails too.
        const auto symbols = commandLines("nm -D --defined-only '" + plugin.path + "'");
        ASSERT_EQ(symbols.size(), 1u) << plugin.path;
        EXPECT_NE(symbols[0].find(" T " + plugin.name + "_tilde_setup"), std::string::npos)
            << symbols[0];
    }
}

#if defined(__x86_64__) || defined(__i386__)
// FTZ is bit 15 (0x8000) and flushes subnormal results; DAZ is bit 6 (0x0040) and treats subnormal
// operands as zero.
constexpr unsigned kFlushBits = 0x8040;  // MXCSR FTZ | DAZ

// The smallest normal float times one half: subnormal unless flushed.
__attribute__((noinline)) float subnormalProduct() {
    // Volatile forces the multiplication to happen at run time under the current MXCSR; a product
    // folded by the compiler would ignore the flags. Half of 1.18e-38 is about 5.9e-39, below the
    // normal range.
    volatile float smallestNormal = 1.17549435e-38f;
    volatile float half = 0.5f;
    volatile float product = smallestNormal * half;
    return product;
}

TEST(Loading, LoadingSwitchesTheFpuToFlushSubnormals) {
    for (const Plugin& plugin : builtPlugins()) {
        const unsigned before = _mm_getcsr();
        // Clears both bits first, so that finding them set afterwards can only come from the load.
        // The product checked next confirms that subnormals survive at this point.
        _mm_setcsr(before & ~kFlushBits);
        ASSERT_NE(subnormalProduct(), 0.0f);
        // Lazy binding is required, since Pd's functions have no definition here and RTLD_NOW
        // would refuse the plug-in.
        void* handle = dlopen(plugin.path.c_str(), RTLD_LAZY | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        EXPECT_EQ(_mm_getcsr() & kFlushBits, kFlushBits) << plugin.name;
        EXPECT_EQ(subnormalProduct(), 0.0f) << plugin.name;
        dlclose(handle);
        // Puts the caller's floating-point mode back, so later tests don't inherit the flushing.
        _mm_setcsr(before);
    }
}
#endif

// The first component of each plug-in's control paths.
const std::map<std::string, std::string> kPathRoots = {
    {"lentra", "/lentra/"},
    {"aulette", "/flute/"},
    {"piano", "/piano/"},
    {"halvo", "/Halvo-Rev-Internal-FDN-Reverb/"},
};

TEST(Loading, AllPluginsInOnePdBehaveAsThemselves) {
    pdtest::Patch patch(1);
    const auto plugins = builtPlugins();
    for (const Plugin& plugin : plugins) {
        const int object = patch.obj(plugin.name + "~");
        const int print = patch.obj("print " + plugin.name);
        const int bang = patch.msg("bang");
        // The bang waits for the loadbang, by which time all the objects exist together. Each
        // object's answer goes to a print named after it, which tells the reports apart on the
        // shared console.
        patch.connect(patch.loadbang(), 0, bang, 0);
        patch.connect(bang, 0, object, 0);
        patch.connect(object, 0, print, 0);
    }
    const auto result = pdtest::runPatch(patch);
    EXPECT_EQ(result.exitCode, 0);
    for (const Plugin& plugin : plugins) {
        EXPECT_EQ(result.linesStartingWith("[orvex] " + plugin.name + "~: ").size(), 1u)
            << plugin.name;
        // These are the lines from the print object. The prefix has no tilde, so the "[orvex]
        // lentra~: " line isn't counted among them.
        const auto reports = result.linesStartingWith(plugin.name + ": ");
        EXPECT_FALSE(reports.empty()) << plugin.name;
        const auto root = kPathRoots.find(plugin.name);
        // Must hold before root is dereferenced; a new plug-in needs its entry in kPathRoots.
        ASSERT_NE(root, kPathRoots.end()) << plugin.name;
        for (const std::string& report : reports) {
            // "KIND PATH VALUE ...": the path belongs to this plug-in's engine.
            const std::string path = report.substr(report.find(' ') + 1);
            // Compares just the leading part: a piano report must begin with "/piano/", so one
            // beginning with "/flute/" would reveal that two plug-ins had mixed up their engines.
            EXPECT_EQ(path.compare(0, root->second.size(), root->second), 0) << report;
        }
    }
    EXPECT_FALSE(result.consoleContains("couldn't create")) << result.consoleText();
}

}  // namespace
