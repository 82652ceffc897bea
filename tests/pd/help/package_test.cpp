// The package for Pd's external manager: the archive named with Pd's tag of
// the build's target, holding one folder orvex/ that Pd loads, with its
// checksum and its objects list made from the help patches. The ARM package
// is checked in Debian's Pd for its architecture under qemu when
// ORVEX_ARM_SYSROOT and ORVEX_ARM_PLUGIN_DIR name an ARM build and
// ORVEX_ARM_ARCH its architecture (armhf, the default, or arm64; see
// tools/arm/); without them those tests are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "help_support.hpp"

namespace {

#if defined(__x86_64__)
const char* const kNativeCpu = "amd64";
const char* const kNativeEnding32 = ".l_amd64";
#else
#error "no Pd architecture tag for this target"
#endif

// Reads in binary so that nothing is translated before the checksum file is compared byte for
// byte. A file that can't be opened gives an empty string, which fails the caller's comparison.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A final newline adds no empty entry: "a\nb\n" gives two lines, as does "a\nb". An empty line in
// the middle is kept.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
}

std::string metaDescription(const std::string& object) {
    return helptest::metaFields(
        helptest::readPatch(helptest::helpPatchPath(object)))["DESCRIPTION"];
}

// Packs the build in `buildDir` into a fresh folder; the archive's path, its
// name carrying `tags`.
std::string pack(const std::string& buildDir, const std::string& tags, std::string* outDir) {
    *outDir = pdtest::makeTempDir();
    const helptest::Command packed =
        helptest::run(helptest::quote(helptest::build().sourceDir + "/tools/package-deken.sh") +
                      " " + helptest::quote(buildDir) + " " + helptest::quote(*outDir));
    EXPECT_EQ(packed.status, 0) << packed.output;
    return *outDir + "/orvex[v" + helptest::build().version + "]" + tags + ".dek";
}

// Unpacks the archive into `dir`; whether that worked.
bool unpack(const std::string& archive, const std::string& dir) {
    // CMake's tar extracts into the current folder, hence the cd, which affects only the command's
    // own shell. The archive path must therefore not be relative.
    const helptest::Command unpacked = helptest::run(
        "mkdir -p " + helptest::quote(dir) + " && cd " + helptest::quote(dir) + " && " +
        helptest::quote(helptest::build().cmake) + " -E tar xf " + helptest::quote(archive));
    EXPECT_EQ(unpacked.status, 0) << unpacked.output;
    return unpacked.status == 0;
}

// Creates each object and each abstraction built on them, and opens their help
// patches, from the unpacked folder, in the Pd given (the host's when empty),
// which must take the plug-in files with `ending`.
void expectPdLoads(const std::string& folder, const std::vector<std::string>& objects,
                   const std::string& pd, const std::string& ending) {
    const std::vector<std::string> everything = helptest::withAbstractions(objects);
    pdtest::Patch patch = helptest::everyObject(everything);
    pdtest::RunOptions options;
    options.extraArgs = {"-verbose"};
    for (const std::string& object : everything) {
        options.extraArgs.push_back("-open");
        options.extraArgs.push_back(folder + "/" + object + "-help.pd");
    }
    pdtest::RunResult result;
    {
        helptest::PdFrom unpacked(folder, pd);
        result = pdtest::runPatch(patch, options);
    }
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(helptest::consoleProblems(result, objects), std::vector<std::string>())
        << result.consoleText();
    for (const std::string& object : objects) {
        EXPECT_TRUE(
            result.consoleContains("tried " + folder + "/" + object + ending + " and succeeded"))
            << object << "\n"
            << result.consoleText();
        EXPECT_FALSE(result.linesStartingWith("[orvex] " + object + ": ").empty()) << object;
    }
    for (const helptest::Abstraction& abstraction : helptest::abstractionsFor(objects)) {
        EXPECT_TRUE(result.consoleContains("tried " + folder + "/" + abstraction.object +
                                           ".pd and succeeded"))
            << abstraction.object << "\n"
            << result.consoleText();
    }
}

class Package : public ::testing::Test {
  protected:
    void SetUp() override {
        objects = helptest::builtObjects();
        ASSERT_FALSE(objects.empty());
        endings = helptest::installedEndings(pdtest::pluginDir(), kNativeCpu, kNativeEnding32);
        archive = pack(helptest::build().binaryDir, helptest::dekenTags(kNativeCpu, endings), &out);
    }
    std::vector<std::string> objects, endings;
    std::string out, archive;
};

TEST_F(Package, WritesTheArchiveItsChecksumAndItsObjectsListOnly) {
    // Drops the folder and the slash after it, leaving the bare file name.
    const std::string name = archive.substr(out.size() + 1);
    // The lists are compared in order: the bare name sorts first as the prefix of the others, then
    // .sha256 before .txt.
    EXPECT_EQ(helptest::filesBelow(out),
              (std::vector<std::string>{name, name + ".sha256", name + ".txt"}));
}

TEST_F(Package, ChecksumIsTheArchivesSha256) {
    // Computed by another implementation than the script's.
    const helptest::Command sum = helptest::run(helptest::quote(helptest::build().cmake) +
                                                " -E sha256sum " + helptest::quote(archive));
    ASSERT_EQ(sum.status, 0) << sum.output;
    // The tool prints the digest, spaces and the path, so the digest ends at the first space.
    // SHA-256 is 256 bits at 4 bits per hex digit, hence the 64 characters required next.
    const std::string expected = sum.output.substr(0, sum.output.find(' '));
    ASSERT_EQ(expected.size(), 64u) << sum.output;
    // The checksum file holds the digest and a newline, with no file name after it.
    EXPECT_EQ(readFile(archive + ".sha256"), expected + "\n");
}

TEST_F(Package, ArchiveUnpacksToOneOrvexFolderThatPdLoads) {
    const std::string unpacked = out + "/unpacked";
    ASSERT_TRUE(unpack(archive, unpacked));
    EXPECT_EQ(helptest::filesBelow(unpacked), helptest::expectedOrvexFolder(objects, endings));
    expectPdLoads(unpacked + "/orvex", objects, "", pdtest::pdHost().installedFile);
}

TEST_F(Package, ObjectsListNamesEveryObjectWithItsHelpPatchsDescription) {
    std::vector<std::string> expected;
    for (const std::string& object : helptest::withAbstractions(objects)) {
        const std::string description = metaDescription(object);
        // Without this, a help patch lacking a description would agree with an equally empty entry
        // in the list.
        ASSERT_FALSE(description.empty()) << object;
        expected.push_back(object + "\t" + description);
    }
    // Both sides are sorted because the order of the list is free. A missing, extra or doubled
    // entry still makes them differ.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> listed = lines(readFile(archive + ".txt"));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected);
}

TEST(ArmPackage, IsTaggedForItsTargetAndLoadsInTheArmPd) {
    const char* sysroot = std::getenv("ORVEX_ARM_SYSROOT");
    const char* plugins = std::getenv("ORVEX_ARM_PLUGIN_DIR");
    const pdtest::ArmArch arch = pdtest::armArch();
    ASSERT_FALSE(arch.emulator.empty()) << "unknown ORVEX_ARM_ARCH " << arch.name;
    if (sysroot == nullptr || plugins == nullptr ||
        helptest::run("command -v " + arch.emulator).status != 0) {
        GTEST_SKIP() << "no ARM build: set ORVEX_ARM_SYSROOT and ORVEX_ARM_PLUGIN_DIR";
    }
    const std::string armBuild = std::filesystem::path(plugins).parent_path().string();
    std::string out;
    const std::vector<std::string> endings =
        helptest::installedEndings(plugins, arch.cpu, arch.installed32);
    const std::string archive = pack(armBuild, helptest::dekenTags(arch.cpu, endings), &out);
    ASSERT_TRUE(std::filesystem::exists(archive)) << archive;
    const std::string unpacked = out + "/unpacked";
    ASSERT_TRUE(unpack(archive, unpacked));
    const std::vector<std::string> objects =
        helptest::pluginsIn(unpacked + "/orvex", arch.installed32);
    ASSERT_FALSE(objects.empty());
    EXPECT_EQ(helptest::filesBelow(unpacked), helptest::expectedOrvexFolder(objects, endings));
    const std::string root = sysroot;
    expectPdLoads(unpacked + "/orvex", objects,
                  arch.emulator + " -L " + helptest::quote(root) + " " +
                      helptest::quote(root + "/usr/lib/puredata/bin/pd"),
                  arch.installed32);
}

// The one package for every board (tools/package-deken.sh --every-board),
// named by ORVEX_EVERY_BOARD_DEK (tools/test.sh makes it after the ARM
// builds; skipped without it): in each of Debian 12's Pd, Debian 13's Pd and
// its pd64, on x86-64, armhf and arm64 (the ARM ones under qemu, from the
// sysroots of tools/arm/make-sysroot.sh), every object loads from the one
// folder, each Pd taking its own board's file for its float size.
struct BoardHost {
    std::string name;     // "debian13-armhf-64"
    std::string release;  // "debian12", "debian13"
    std::string arch;     // Debian's: amd64, armhf, arm64
    int floatSize;
};
void PrintTo(const BoardHost& host, std::ostream* out) { *out << host.name; }

std::vector<BoardHost> boardHosts() {
    std::vector<BoardHost> hosts;
    for (const char* arch : {"amd64", "armhf", "arm64"}) {
        hosts.push_back({std::string("debian12-") + arch, "debian12", arch, 32});
        hosts.push_back({std::string("debian13-") + arch, "debian13", arch, 32});
        hosts.push_back({std::string("debian13-") + arch + "-64", "debian13", arch, 64});
    }
    return hosts;
}

// The command that starts the host's Pd, or empty with the reason in `missing`.
std::string boardPdCommand(const BoardHost& host, std::string* missing) {
    if (host.arch == "amd64") {
        const pdtest::PdHost pd = pdtest::pdHost(host.release == "debian12" ? "debian12"
                                                 : host.floatSize == 64     ? "debian13-64"
                                                                            : "debian13");
        *missing = pd.missing;
        return pd.command;
    }
    const pdtest::ArmArch arch = pdtest::armArch(host.arch);
    // Debian 12's ARM sysroots lie in the ARM build folders.
    const std::string sysroot = host.release == "debian12" ? helptest::build().sourceDir +
                                                                 "/build-" + host.arch + "/sysroot"
                                                           : pdtest::debian13Sysroot(host.arch);
    const std::string pd =
        sysroot + "/usr/lib/puredata/bin/" + (host.floatSize == 64 ? "pd64" : "pd");
    if (!std::filesystem::exists(pd)) {
        *missing = "no Pd at " + pd + " (tools/arm/make-sysroot.sh)";
        return "";
    }
    if (helptest::run("command -v " + arch.emulator).status != 0) {
        *missing = "no " + arch.emulator;
        return "";
    }
    return arch.emulator + " -L " + helptest::quote(sysroot) + " " + helptest::quote(pd);
}

// The plug-in file a host must take: its board's, for its float size.
std::string boardEnding(const BoardHost& host) {
    const std::string cpu = host.arch == "amd64"   ? "amd64"
                            : host.arch == "armhf" ? "armv7"
                                                   : "arm64";
    if (host.floatSize == 64) return ".linux-" + cpu + "-64.so";
    return host.arch == "amd64" ? ".l_amd64" : host.arch == "armhf" ? ".l_arm" : ".l_arm64";
}

class EveryBoard : public ::testing::TestWithParam<BoardHost> {};

TEST_P(EveryBoard, EachPdLoadsEveryObjectFromTheOneFolderTakingItsOwnFile) {
    const char* dek = std::getenv("ORVEX_EVERY_BOARD_DEK");
    if (dek == nullptr || *dek == '\0')
        GTEST_SKIP() << "ORVEX_EVERY_BOARD_DEK names no package (tools/test.sh sets it)";
    const std::string archive = dek;
    EXPECT_EQ(std::filesystem::path(archive).filename().string(),
              "orvex[v" + helptest::build().version +
                  "](Linux-amd64-32)(Linux-amd64-64)(Linux-armv7-32)(Linux-armv7-64)"
                  "(Linux-arm64-32)(Linux-arm64-64).dek");
    EXPECT_TRUE(std::filesystem::exists(archive + ".sha256"));
    EXPECT_TRUE(std::filesystem::exists(archive + ".txt"));
    std::string missing;
    const std::string pd = boardPdCommand(GetParam(), &missing);
    if (pd.empty()) GTEST_SKIP() << missing;

    const std::string unpacked = pdtest::makeTempDir();
    ASSERT_TRUE(unpack(archive, unpacked));
    const std::string folder = unpacked + "/orvex";
    const std::vector<std::string> objects = helptest::pluginsIn(folder, ".l_amd64");
    ASSERT_FALSE(objects.empty());
    EXPECT_EQ(helptest::filesBelow(unpacked),
              helptest::expectedOrvexFolder(objects,
                                            {".l_amd64", ".l_arm", ".l_arm64", ".linux-amd64-64.so",
                                             ".linux-armv7-64.so", ".linux-arm64-64.so"}));
    expectPdLoads(folder, objects, pd, boardEnding(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Hosts, EveryBoard, ::testing::ValuesIn(boardHosts()));

}  // namespace
