// The help patches of the abstractions and the "play it" sections of the
// instruments' help patches: they open cleanly in the real Pd, the section
// takes a MIDI keyboard, the computer keyboard and a chord button, and the
// reference and [pd META] describe the abstraction's messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "help_support.hpp"

using helptest::Box;
using helptest::Canvas;
using helptest::isObject;
using helptest::PatchFile;

namespace {

// Boxes reachable from `from` through any connection, on one canvas.
std::set<int> downstream(const Canvas& canvas, int from) {
    // Holds `from` itself only when a loop leads back to it.
    std::set<int> seen;
    std::vector<int> pending = {from};
    while (!pending.empty()) {
        const int box = pending.back();
        pending.pop_back();
        for (const helptest::Connection& c : canvas.connections) {
            // insert reports true only for a box not met before, so each is queued once and the
            // walk ends even when the connections form a loop.
            if (c.from == box && seen.insert(c.to).second) pending.push_back(c.to);
        }
    }
    return seen;
}

// The "play it" section: [notein], [key] and [keyup] and a chord message box
// (four note-ons) all reach the abstraction's box, and for the piano [ctlin 64]
// reaches it too.
void expectPlaySection(const PatchFile& help, const std::string& abstraction, bool pedal) {
    const Canvas& top = help.top();
    int target = -1;
    for (int i = 0; i < static_cast<int>(top.boxes.size()); ++i) {
        // The help patch may also hold an unconnected copy of the box, so only one with something
        // wired to inlet 0 counts; if several qualify, the last is used.
        if (isObject(top.boxes[i], abstraction) && !top.sources(i, 0).empty()) target = i;
    }
    // Guards the index used below. The ASSERT returns from this helper only, so the calling test
    // goes on with its next step.
    ASSERT_GE(target, 0) << "no [" << abstraction << "] fed by the play-it section";
    std::vector<std::string> inputs = {"notein", "key", "keyup"};
    if (pedal) inputs.push_back("ctlin");
    for (const std::string& input : inputs) {
        bool reaches = false;
        for (int i = 0; i < static_cast<int>(top.boxes.size()); ++i) {
            // The path may pass through other boxes of this canvas, and one box of each kind that
            // gets there is enough.
            if (isObject(top.boxes[i], input) && downstream(top, i).count(target)) reaches = true;
        }
        EXPECT_TRUE(reaches) << "no [" << input << "] reaches [" << abstraction << "]";
    }
    // The loop above accepts a [ctlin] with other arguments; this one wants exactly two atoms, the
    // class name and 64.
    if (pedal) {
        bool pedal64 = false;
        for (const Box& box : top.boxes) {
            if (isObject(box, "ctlin") && box.atoms.size() == 2 && box.atoms[1] == "64")
                pedal64 = true;
        }
        EXPECT_TRUE(pedal64) << "no [ctlin 64]";
    }
    bool chord = false;
    for (int source : top.sources(target, 0)) {
        const Box& box = top.boxes[source];
        // Four pairs are 8 numbers and 3 separating commas, 11 atoms in all, as in "60 100 , 64
        // 100 , 67 100 , 72 100". The first velocity must not be 0, which would make it a release
        // button. Only boxes wired straight to inlet 0 are considered.
        const long commas = std::count(box.atoms.begin(), box.atoms.end(), ",");
        if (box.kind == "msg" && commas == 3 && box.atoms.size() == 11 && box.atoms[1] != "0")
            chord = true;
    }
    EXPECT_TRUE(chord) << "no chord button: a message of four NOTE VELOCITY pairs";
}

// Ties an abstraction to the instrument whose help patch must contain it, so both patches can be
// held to the same play section.
struct HelpCase {
    std::string abstraction;
    std::string plugin;  // the instrument whose help patch plays through it
    bool pedal;
    std::vector<std::string> messages;  // what its reference must name
};

const HelpCase kCases[] = {
    {"piano-poly~",
     "piano~",
     true,
     {"list", "sustain", "tuning", "active", "bang", "Stiffness-Factor"}},
    {"aulette-mono~",
     "aulette~",
     false,
     {"list", "legato", "tuning", "active", "bang", "Pressure"}},
};

// Narrows the table to the abstractions this build holds, so a build that leaves one instrument
// out still tests the other. Each test loops over `cases` and is skipped when nothing is left.
class AbstractionHelp : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const HelpCase& c : kCases) {
            const auto built = helptest::builtAbstractions();
            if (std::any_of(built.begin(), built.end(), [&](const helptest::Abstraction& a) {
                    return a.object == c.abstraction;
                }))
                cases.push_back(c);
        }
        if (cases.empty()) GTEST_SKIP() << "the build holds neither piano~ nor aulette~";
    }
    std::vector<HelpCase> cases;
};

TEST_F(AbstractionHelp, OpensCleanlyBesideThePlugins) {
    for (const HelpCase& c : cases) {
        SCOPED_TRACE(c.abstraction);
        // An empty patch that only makes Pd quit after 200 ms; the help patch under test is opened
        // next to it through -open.
        pdtest::Patch patch(200);
        pdtest::RunOptions options;
        options.extraArgs = {"-open", pdtest::pluginDir() + "/" + c.abstraction + "-help.pd"};
        const pdtest::RunResult result = pdtest::runPatch(patch, options);
        EXPECT_EQ(result.exitCode, 0) << result.consoleText();
        // Comparing with an empty list, instead of testing for emptiness, makes a failure print
        // the offending lines.
        EXPECT_EQ(helptest::consoleProblems(result), std::vector<std::string>())
            << result.consoleText();
    }
}

TEST_F(AbstractionHelp, HasThePlaySectionReferenceAndMeta) {
    const std::vector<std::string> documented = helptest::documentedObjects();
    for (const HelpCase& c : cases) {
        SCOPED_TRACE(c.abstraction);
        const PatchFile help = helptest::readPatch(helptest::helpPatchPath(c.abstraction));
        expectPlaySection(help, c.abstraction, c.pedal);

        const Canvas* reference = help.subpatch("reference");
        // In a test body a failed ASSERT ends the whole test, so the remaining cases are not
        // looked at either.
        ASSERT_NE(reference, nullptr) << "no [pd reference]";
        std::string text;
        // Joins the words with spaces so that the searches below can run over the text as a whole;
        // they are substring searches, so a name inside a longer word also counts.
        for (const std::string& word : reference->words()) text += word + " ";
        for (const char* heading : {"INLETS:", "OUTLETS:", "ARGUMENTS:"})
            EXPECT_NE(text.find(heading), std::string::npos) << heading;
        for (const std::string& message : c.messages)
            EXPECT_NE(text.find(message), std::string::npos) << "the reference omits " << message;

        const Canvas* meta = help.subpatch("META");
        ASSERT_NE(meta, nullptr) << "no [pd META]";
        std::map<std::string, std::string> fields = helptest::metaFields(help);
        EXPECT_FALSE(fields["DESCRIPTION"].empty());
        EXPECT_EQ(fields["VERSION"], helptest::build().version);
        EXPECT_EQ(fields["LICENSE"], "BSD-3-Clause");
        // These keys are counted because indexing a map would create them. Together with the
        // absent INLET_1 and OUTLET_1 they state one inlet and one signal outlet.
        EXPECT_EQ(fields.count("INLET_0"), 1u);
        EXPECT_EQ(fields.count("INLET_1"), 0u);
        EXPECT_EQ(fields["OUTLET_0"], "signal");
        EXPECT_EQ(fields.count("OUTLET_1"), 0u);
        // Each documented object must appear as a box on the top canvas; one inside a subpatch
        // does not count.
        for (const std::string& other : documented) {
            const auto& boxes = help.top().boxes;
            EXPECT_TRUE(std::any_of(boxes.begin(), boxes.end(),
                                    [&](const Box& box) { return isObject(box, other); }))
                << "no [" << other << "] in the patch";
        }
    }
}

TEST_F(AbstractionHelp, TheInstrumentsHelpPatchesPlayThroughThem) {
    for (const HelpCase& c : cases) {
        SCOPED_TRACE(c.plugin);
        // Reads the instrument's own help patch but still looks for the abstraction in it, since
        // that is the box the keyboards and the chord must reach.
        expectPlaySection(helptest::readPatch(helptest::helpPatchPath(c.plugin)), c.abstraction,
                          c.pedal);
    }
}

}  // namespace
