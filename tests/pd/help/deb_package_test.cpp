// The Debian package pd-orvex (tools/package-deb.sh), installed as a user
// installs it: `apt-get install ./pd-orvex_VERSION_amd64.deb` into a fresh
// copy of a Debian 12 and of a Debian 13 root that hold only Debian's own Pd;
// that root's Pd, started with no -path, finds every object and both
// abstractions as a user of an installed library writes them
// ([declare -stdpath orvex], and [orvex/lentra~]), loads them, and plays them
// as the build tree's plug-ins do in the native Pd; `apt-get remove` leaves no
// file of the package behind. The ARM packages are unpacked into a copy of
// Debian 12's and Debian 13's ARM sysroots (tools/arm/make-sysroot.sh) and
// played the same way by their Pds (pd64 included) under qemu, chrooted into
// the copy, where Pd's own search paths are the package's.
//
// Needs ORVEX_DEB_DIR, the folder holding the packages, and ORVEX_DEB_ROOTS,
// the folder holding the pristine roots debian12-amd64 and debian13-amd64
// (tools/deb/make-root.sh), and for Debian 13's ARM Pds
// ORVEX_DEB_DEBIAN13_SYSROOTS, the folder holding debian13-armhf and
// debian13-arm64; the tests are skipped without them, and an ARM test
// without its package, sysroot or emulator. tools/deb/test-deb.sh makes
// all of them and runs these tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "help_support.hpp"
#include "performance.hpp"

namespace {

const char* const kPdFolder = "/usr/lib/pd/extra/orvex";
const char* const kLv2Bundle = "/usr/lib/lv2/orvex.lv2";

// The file names of the build tree's LV2 bundle (none when the build has
// none), which the package installs into kLv2Bundle.
std::vector<std::string> builtLv2Bundle() {
    const std::filesystem::path bundle =
        std::filesystem::path(pdtest::pluginDir()).parent_path() / "lv2-path" / "orvex.lv2";
    std::vector<std::string> files;
    if (!std::filesystem::is_directory(bundle)) return files;
    for (const auto& entry : std::filesystem::directory_iterator(bundle))
        files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    return files;
}

std::string envOr(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string packagePath(const std::string& arch) {
    return envOr("ORVEX_DEB_DIR") + "/pd-orvex_" + helptest::build().version + "_" + arch + ".deb";
}

// Why the package tests cannot run, or empty.
std::string missingPackages() {
    if (envOr("ORVEX_DEB_DIR").empty() || envOr("ORVEX_DEB_ROOTS").empty())
        return "ORVEX_DEB_DIR and ORVEX_DEB_ROOTS are not set (tools/deb/test-deb.sh sets them)";
    return "";
}

std::vector<const pdtest::PluginCase*> everyCase() {
    std::vector<const pdtest::PluginCase*> cases;
    for (const auto* list : {&pdtest::pluginCases(), &pdtest::abstractionCases()})
        for (const pdtest::PluginCase& c : *list) cases.push_back(&c);
    return cases;
}

// A copy of `pristine` in a fresh folder, removed with the object.
class RootCopy {
  public:
    explicit RootCopy(const std::string& pristine) : dir_(pdtest::makeTempDir()) {
        path_ = dir_ + "/root";
        const helptest::Command copied =
            helptest::run("cp -a " + helptest::quote(pristine) + " " + helptest::quote(path_) +
                          " && mkdir -p " + helptest::quote(path_ + "/tmp"));
        ok_ = copied.status == 0;
        EXPECT_TRUE(ok_) << copied.output;
    }
    ~RootCopy() { std::filesystem::remove_all(dir_); }
    RootCopy(const RootCopy&) = delete;
    RootCopy& operator=(const RootCopy&) = delete;
    const std::string& path() const { return path_; }
    bool ok() const { return ok_; }
    helptest::Command inside(const std::string& command) const {
        return helptest::run("chroot " + helptest::quote(path_) + " " + command);
    }

  private:
    std::string dir_, path_;
    bool ok_ = false;
};

// How an installed library's objects are written in a patch.
struct Spelling {
    std::string name;
    std::string declare;      // the canvas's [declare], if any
    std::string classPrefix;  // written before each class
};
const std::vector<Spelling>& spellings() {
    static const std::vector<Spelling> all = {
        {"[declare -stdpath orvex]", "-stdpath orvex", ""},
        {"[orvex/NAME~]", "", "orvex/"},
    };
    return all;
}

// Plays every object in the Pd `pd` (as the root sees it) chrooted into
// `root`, written the way `spelling` says, with no -path.
pdtest::RunResult playInstalled(const RootCopy& root, const std::string& pd,
                                const Spelling& spelling) {
    const std::string pdInputs = root.path() + "/tmp/inputs";
    std::filesystem::create_directories(pdInputs);
    pdtest::Patch patch =
        pdtest::performance(everyCase(), spelling.classPrefix, pdInputs, "/tmp/inputs");
    if (!spelling.declare.empty()) patch.declare(spelling.declare);
    pdtest::RunOptions options;
    options.root = root.path();
    options.pluginPath = false;
    options.extraArgs = {"-verbose"};
    options.timeoutSeconds = 300;
    helptest::PdFrom installed(kPdFolder, pd);
    return pdtest::runPatch(patch, options);
}

const pdtest::RunResult& playBuildTree() {
    static const pdtest::RunResult result = [] {
        pdtest::Patch patch = pdtest::performance(everyCase());
        return pdtest::runPatch(patch);
    }();
    return result;
}

// What a run of the installed package must show, against the build tree's:
// a clean console, every plug-in and abstraction taken from the package's
// folder, each plug-in's load line and report, and the same sound.
void expectPlaysAsTheBuildTree(const pdtest::RunResult& run, const std::string& label) {
    const pdtest::RunResult& native = playBuildTree();
    ASSERT_EQ(native.exitCode, 0) << native.consoleText();
    EXPECT_EQ(run.exitCode, 0) << run.consoleText();
    EXPECT_EQ(helptest::consoleProblems(run), std::vector<std::string>()) << run.consoleText();
    for (const pdtest::PluginCase* c : everyCase()) {
        SCOPED_TRACE(c->name + "~");
        const std::string file = std::string(kPdFolder) + "/" + c->name + "~";
        bool found = false;
        for (const std::string& line : run.console) {
            found = found || (line.find("tried " + file + ".") != std::string::npos &&
                              line.find(" and succeeded") != std::string::npos);
        }
        EXPECT_TRUE(found) << "not loaded from " << kPdFolder << "\n" << run.consoleText();
        if (!c->isAbstraction()) {
            const std::string loadPrefix = "[orvex] " + c->name + "~: ";
            EXPECT_EQ(run.linesStartingWith(loadPrefix),
                      std::vector<std::string>{std::to_string(c->inputs) + " inputs, " +
                                               std::to_string(c->outputs) + " outputs"})
                << run.consoleText();
            const auto report = run.linesStartingWith(pdtest::reportPrefix(*c));
            EXPECT_EQ(report.size(), static_cast<std::size_t>(c->controls)) << run.consoleText();
            EXPECT_EQ(report, native.linesStartingWith(pdtest::reportPrefix(*c)));
        }
        pdtest::expectSameRecordings(*c, run, native, label);
    }
}

// Non-directory paths of the package, as dpkg lists them in the root.
std::vector<std::string> packageFiles(const RootCopy& root) {
    const helptest::Command listed = root.inside("dpkg-query -L pd-orvex");
    EXPECT_EQ(listed.status, 0) << listed.output;
    std::vector<std::string> files;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) {
        const std::string path = root.path() + line;
        if (!line.empty() && line[0] == '/' &&
            (std::filesystem::is_symlink(path) || !std::filesystem::is_directory(path)))
            files.push_back(line);
    }
    return files;
}

// A Debian release's root and one of its Pds.
struct Installation {
    std::string root;  // below ORVEX_DEB_ROOTS
    std::string pd;    // the Pd command a user runs there
    bool pd64;         // the double-precision Pd, which loads NAME.linux-CPU-64.so only
};
void PrintTo(const Installation& i, std::ostream* out) { *out << i.root << "/" << i.pd; }

class DebInstall : public ::testing::TestWithParam<Installation> {};

TEST_P(DebInstall, AptInstallsItItsPdPlaysEveryObjectAndRemoveLeavesNothing) {
    const std::string missing = missingPackages();
    if (!missing.empty()) GTEST_SKIP() << missing;
    const std::string deb = packagePath("amd64");
    ASSERT_TRUE(std::filesystem::exists(deb)) << deb;
    if (GetParam().pd64) {
        const helptest::Command listed = helptest::run("dpkg-deb -c " + helptest::quote(deb));
        ASSERT_EQ(listed.status, 0) << listed.output;
        if (listed.output.find("-64.so") == std::string::npos)
            GTEST_SKIP() << "the package holds no plug-ins for the double-precision Pd";
    }
    RootCopy root(envOr("ORVEX_DEB_ROOTS") + "/" + GetParam().root);
    ASSERT_TRUE(root.ok());
    const std::string name = std::filesystem::path(deb).filename();
    std::filesystem::copy_file(deb, root.path() + "/tmp/" + name);

    // As a user types it, in the folder holding the package (the root has no
    // terminal for dpkg's log: Dpkg::Use-Pty).
    const helptest::Command installed = root.inside(
        "sh -c " + helptest::quote("cd /tmp && apt-get install -y -o Dpkg::Use-Pty=0 ./" + name));
    ASSERT_EQ(installed.status, 0) << installed.output;
    // The Pd folder and the LV2 folder hold what `cmake --install` installs
    // there (README.md and LICENSE as links to the package's documentation).
    const std::vector<std::string> files = packageFiles(root);
    const std::string extra = "/usr/lib/pd/extra/", doc = "/usr/share/doc/pd-orvex/";
    const std::string lv2 = std::string(kLv2Bundle) + "/";
    std::vector<std::string> inPdFolder, documentation, lv2Bundle, elsewhere;
    for (const std::string& file : files) {
        if (file.rfind(extra, 0) == 0) {
            inPdFolder.push_back(file.substr(extra.size()));
        } else if (file.rfind(doc, 0) == 0) {
            documentation.push_back(file.substr(doc.size()));
        } else if (file.rfind(lv2, 0) == 0) {
            lv2Bundle.push_back(file.substr(lv2.size()));
        } else {
            elsewhere.push_back(file);
        }
    }
    std::sort(inPdFolder.begin(), inPdFolder.end());
    std::sort(documentation.begin(), documentation.end());
    std::sort(lv2Bundle.begin(), lv2Bundle.end());
    EXPECT_EQ(lv2Bundle, builtLv2Bundle());
    EXPECT_EQ(inPdFolder,
              helptest::expectedOrvexFolder(
                  helptest::builtObjects(),
                  helptest::installedEndings(pdtest::pluginDir(), "amd64", ".l_amd64")));
    EXPECT_EQ(documentation, (std::vector<std::string>{"README.md", "changelog.gz", "copyright"}));
    EXPECT_EQ(elsewhere, std::vector<std::string>());

    for (const Spelling& spelling : spellings()) {
        SCOPED_TRACE(spelling.name);
        expectPlaysAsTheBuildTree(playInstalled(root, GetParam().pd, spelling),
                                  GetParam().root + " " + GetParam().pd);
    }

    const helptest::Command removed = root.inside("apt-get remove -y -o Dpkg::Use-Pty=0 pd-orvex");
    ASSERT_EQ(removed.status, 0) << removed.output;
    for (const std::string& file : files) {
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root.path() + file)))
            << file << " left after apt-get remove";
    }
    for (const std::string& folder :
         {std::string(kPdFolder), std::string(kLv2Bundle), std::string("/usr/share/doc/pd-orvex")})
        EXPECT_FALSE(std::filesystem::exists(root.path() + folder)) << folder;
}

INSTANTIATE_TEST_SUITE_P(Releases, DebInstall,
                         ::testing::Values(Installation{"debian12-amd64", "pd", false},
                                           Installation{"debian13-amd64", "pd", false},
                                           Installation{"debian13-amd64", "puredata64", true}));

// The control fields a user's apt reads: what the package is, what it needs
// (Debian's own Pd libraries' form, and the libraries dpkg-shlibdeps found),
// and a description naming every object.
TEST(DebPackage, DeclaresThePdTheLibrariesAndEveryObject) {
    const std::string missing = missingPackages();
    if (!missing.empty()) GTEST_SKIP() << missing;
    for (const std::string arch : {"amd64", "armhf", "arm64"}) {
        SCOPED_TRACE(arch);
        const std::string deb = packagePath(arch);
        if (!std::filesystem::exists(deb)) continue;
        const auto field = [&](const std::string& name) {
            const helptest::Command shown =
                helptest::run("dpkg-deb -f " + helptest::quote(deb) + " " + name);
            EXPECT_EQ(shown.status, 0) << shown.output;
            return shown.output;
        };
        EXPECT_EQ(field("Package"), "pd-orvex\n");
        EXPECT_EQ(field("Version"), helptest::build().version + "\n");
        EXPECT_EQ(field("Architecture"), arch + "\n");
        const std::string depends = field("Depends");
        // Any Pd whose plug-ins the package holds satisfies it, as in
        // Debian 13's own Pd libraries.
        const helptest::Command listed = helptest::run("dpkg-deb -c " + helptest::quote(deb));
        const bool pd64 = listed.output.find("-64.so") != std::string::npos;
        const std::string pd = pd64 ? "puredata | pd | puredata64 | pd64, " : "puredata | pd, ";
        EXPECT_EQ(depends.rfind(pd, 0), 0u) << depends;
        for (const std::string library : {"libc6 (>= ", "libstdc++6 (>= ", "libgcc-s1 (>= "})
            EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
        const std::string description = field("Description");
        for (const pdtest::PluginCase* c : everyCase())
            EXPECT_NE(description.find(c->name + "~"), std::string::npos) << c->name;
    }
}

// An ARM package unpacked into a copy of a sysroot of Debian's packages for
// its architecture, played by each of the sysroot's Pds under qemu, chrooted
// into the copy: Debian 12's (tools/arm/make-sysroot.sh, in build-ARCH) and
// Debian 13's 32-bit and double-precision Pds (make-sysroot.sh --release
// trixie, in ORVEX_DEB_DEBIAN13_SYSROOTS/debian13-ARCH).
struct ArmInstallation {
    std::string arch;
    int release;
    std::vector<std::string> pds;  // as the sysroot sees them
};
void PrintTo(const ArmInstallation& i, std::ostream* out) {
    *out << "debian" << i.release << "-" << i.arch;
}

class DebArm : public ::testing::TestWithParam<ArmInstallation> {};

TEST_P(DebArm, ItsPdsUnderQemuPlayEveryObjectFromThePackage) {
    const std::string missing = missingPackages();
    if (!missing.empty()) GTEST_SKIP() << missing;
    const ArmInstallation& target = GetParam();
    const std::string deb = packagePath(target.arch);
    const std::string sysroot =
        target.release == 12 ? helptest::build().sourceDir + "/build-" + target.arch + "/sysroot"
                             : envOr("ORVEX_DEB_DEBIAN13_SYSROOTS") + "/debian13-" + target.arch;
    const std::string emulator = target.arch == "armhf" ? "qemu-arm-static" : "qemu-aarch64-static";
    const helptest::Command found = helptest::run("command -v " + emulator);
    if (!std::filesystem::exists(deb) || !std::filesystem::exists(sysroot) || found.status != 0)
        GTEST_SKIP() << "no " << target.arch << " package, sysroot " << sysroot << " or "
                     << emulator;
    RootCopy root(sysroot);
    ASSERT_TRUE(root.ok());
    const helptest::Command unpacked =
        helptest::run("dpkg-deb -x " + helptest::quote(deb) + " " + helptest::quote(root.path()) +
                      " && cp " + helptest::quote(found.output.substr(0, found.output.find('\n'))) +
                      " " + helptest::quote(root.path() + "/usr/bin/"));
    ASSERT_EQ(unpacked.status, 0) << unpacked.output;
    for (const std::string& pd : target.pds) {
        for (const Spelling& spelling : spellings()) {
            SCOPED_TRACE(pd + ", " + spelling.name);
            expectPlaysAsTheBuildTree(
                playInstalled(root, "/usr/bin/" + emulator + " " + pd, spelling),
                target.arch + " " + pd);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Architectures, DebArm,
    ::testing::Values(ArmInstallation{"armhf", 12, {"/usr/lib/puredata/bin/pd"}},
                      ArmInstallation{"arm64", 12, {"/usr/lib/puredata/bin/pd"}},
                      ArmInstallation{"armhf", 13, {"/usr/bin/puredata", "/usr/bin/puredata64"}},
                      ArmInstallation{"arm64", 13, {"/usr/bin/puredata", "/usr/bin/puredata64"}}));

}  // namespace
