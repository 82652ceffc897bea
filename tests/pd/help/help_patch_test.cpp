// The help patches, one per built object, opened in the real Pd: they load
// cleanly, the object of the live example answers bang with its full report,
// the example drives every control within its range, and the reference and
// [pd META] tell the truth about the object.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "help_support.hpp"

using helptest::Box;
using helptest::Canvas;
using helptest::isObject;
using helptest::PatchFile;

namespace {

bool isNumber(const std::string& atom) {
    char* end = nullptr;
    std::strtod(atom.c_str(), &end);
    // The whole atom must be consumed, so "0.5" passes and "10ms" does not. An empty atom needs
    // its own test, since strtod stops at once on its terminating zero.
    return !atom.empty() && *end == '\0';
}

float number(const std::string& atom) { return std::strtof(atom.c_str(), nullptr); }

// The object of the live example: the box of the class whose control outlet
// goes to a [print].
std::vector<int> exampleObjects(const PatchFile& patch, const std::string& object) {
    std::vector<int> found;
    const Canvas& top = patch.top();
    for (int i = 0; i < static_cast<int>(top.boxes.size()); ++i) {
        if (!isObject(top.boxes[i], object)) continue;
        for (int target : top.targets(i, 0)) {
            // An object is added once for each [print] on its outlet 0. The tests ask for exactly
            // one entry, so a second example or a second [print] on the same one fails them.
            if (isObject(top.boxes[target], "print")) found.push_back(i);
        }
    }
    return found;
}

// Message boxes that reach inlet 0 of the example, directly or through a
// [send] whose [receive] is connected to it.
std::vector<int> messagesTo(const Canvas& top, int example) {
    // First the names of the receivers wired to the example are gathered, then each message box is
    // checked against them. A message into [s x] therefore counts when an [r x] feeds the example,
    // although no connection joins the two.
    std::set<std::string> receives;
    for (int source : top.sources(example, 0)) {
        const Box& box = top.boxes[source];
        if ((isObject(box, "r") || isObject(box, "receive")) && box.atoms.size() == 2) {
            receives.insert(box.atoms[1]);
        }
    }
    std::vector<int> found;
    for (int i = 0; i < static_cast<int>(top.boxes.size()); ++i) {
        if (top.boxes[i].kind != "msg") continue;
        for (int target : top.targets(i, 0)) {
            const Box& box = top.boxes[target];
            const bool viaSend = (isObject(box, "s") || isObject(box, "send")) &&
                                 box.atoms.size() == 2 && receives.count(box.atoms[1]);
            if (target == example || viaSend) {
                found.push_back(i);
                // Stops at the first match, so a message box with several routes to the example is
                // listed once.
                break;
            }
        }
    }
    return found;
}

// What the GUI feeding a message box allows: its range and, when the patch
// sets one at load, its initial value.
struct Gui {
    // low and high mean something only once found is set, and initial only when hasDefault is set.
    bool found = false;
    float low = 0, high = 0;
    bool hasDefault = false;
    float initial = 0;
};

// Keeps the overlap of the ranges met so far, because a value must pass all the controls in a
// chain. A slider of 0 to 1 behind a number box of 0.1 to 2 leaves 0.1 to 1.
void narrow(Gui& gui, float low, float high) {
    if (!gui.found) {
        gui.low = low;
        gui.high = high;
    } else {
        gui.low = std::max(gui.low, low);
        gui.high = std::min(gui.high, high);
    }
    gui.found = true;
}

void readSlider(const Canvas& top, int slider, Gui& gui) {
    const Box& box = top.boxes[slider];
    // In the saved form of a slider, width and height come first and the bottom and top of its
    // range follow as atoms 3 and 4.
    narrow(gui, number(box.atoms[3]), number(box.atoms[4]));
    for (int source : top.sources(slider, 0)) {
        const Box& start = top.boxes[source];
        // A load-time value is recognised as [loadbang] into a message of one number into the
        // slider. Other sources, such as a message with a selector, leave the default unset.
        if (start.kind != "msg" || start.atoms.size() != 1 || !isNumber(start.atoms[0])) continue;
        for (int trigger : top.sources(source, 0)) {
            if (isObject(top.boxes[trigger], "loadbang")) {
                gui.hasDefault = true;
                gui.initial = number(start.atoms[0]);
            }
        }
    }
}

Gui guiFeeding(const Canvas& top, int message) {
    Gui gui;
    for (int source : top.sources(message, 0)) {
        const Box& box = top.boxes[source];
        if (box.kind == "floatatom") {
            const float low = number(box.atoms[1]), high = number(box.atoms[2]);
            // A number box saved with both limits at 0 is unlimited in Pd, so it must not narrow
            // the range to nothing. The sliders behind it are read in either case.
            if (low != 0 || high != 0) narrow(gui, low, high);
            for (int slider : top.sources(source, 0)) {
                if (isObject(top.boxes[slider], "hsl") || isObject(top.boxes[slider], "vsl")) {
                    readSlider(top, slider, gui);
                }
            }
        } else if (isObject(box, "hsl") || isObject(box, "vsl")) {
            readSlider(top, source, gui);
        } else if (isObject(box, "nbx") && box.atoms.size() >= 18) {
            narrow(gui, number(box.atoms[3]), number(box.atoms[4]));
            // A [nbx] stores its own starting value: atom 6 says whether it is restored at load
            // and atom 17 holds it, which is why at least 18 atoms are required above.
            if (box.atoms[6] == "1") {
                gui.hasDefault = true;
                gui.initial = number(box.atoms[17]);
            }
        } else if (isObject(box, "tgl")) {
            narrow(gui, 0, 1);
        }
    }
    return gui;
}

bool reachesDac(const Canvas& top, int from, int outlet) {
    // The walk starts from a single outlet, so each signal outlet is judged on its own. After the
    // first step it follows the connections from any outlet of a box, and seen stops it from
    // circling in a feedback loop.
    std::vector<int> pending = top.targets(from, outlet);
    std::set<int> seen;
    while (!pending.empty()) {
        const int box = pending.back();
        pending.pop_back();
        if (!seen.insert(box).second) continue;
        if (isObject(top.boxes[box], "dac~")) return true;
        for (const helptest::Connection& c : top.connections) {
            if (c.from == box) pending.push_back(c.to);
        }
    }
    return false;
}

bool hasText(const Canvas& canvas, const std::vector<std::string>& words) {
    for (const Box& box : canvas.boxes) {
        // The words must match atom for atom and in order, so extra or missing words in the text
        // box count as a difference.
        if (box.kind == "text" && box.atoms == words) return true;
    }
    return false;
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

class HelpPatches : public ::testing::Test {
  protected:
    void SetUp() override {
        objects = helptest::builtObjects();
        // A failed assertion here keeps the test body from running. Otherwise the loops over an
        // empty list would pass without checking anything.
        ASSERT_FALSE(objects.empty()) << "no plug-in in " << pdtest::pluginDir();
    }
    std::vector<std::string> objects;
};

TEST_F(HelpPatches, EveryBuiltObjectHasOne) {
    for (const std::string& object : objects) {
        EXPECT_TRUE(std::ifstream(helptest::helpPatchPath(object)).good())
            << helptest::helpPatchPath(object);
    }
}

TEST_F(HelpPatches, OpenCleanlyAndTheExampleAnswersBangWithItsFullReport) {
    for (const std::string& object : objects) {
        SCOPED_TRACE(object);
        const std::string path = helptest::helpPatchPath(object);
        const PatchFile help = helptest::readPatch(path);
        const std::vector<int> examples = exampleObjects(help, object);
        ASSERT_EQ(examples.size(), 1u)
            << "one [" << object << "] with a [print] on its left outlet";
        const helptest::Fresh fresh = helptest::freshObject(object);
        ASSERT_FALSE(fresh.report.empty());

        // Reach into the open help patch: a [receive] into the example object
        // and a [print] of our own on its control outlet.
        const std::string canvas = "pd-" + object + "-help.pd";
        // Pd numbers the boxes of a canvas from 0, so the first box added to the open patch gets
        // the old count as its number and the second gets one more. With 40 boxes and the example
        // at 7, the messages connect 40 to 7 and 7 to 41.
        const int added = static_cast<int>(help.top().boxes.size());
        const std::string example = std::to_string(examples[0]);
        pdtest::Patch driver(100);
        // An open patch listens to messages under the name "pd-" plus its file name. Each escaped
        // semicolon starts a new message, and they run in order: both boxes must exist before the
        // two connect messages name them.
        const int edit =
            driver.msg("\\; " + canvas + " obj 10 10 r orvex-help-bang \\; " + canvas +
                       " obj 10 40 print orvex-help-report \\; " + canvas + " connect " +
                       std::to_string(added) + " 0 " + example + " 0 \\; " + canvas + " connect " +
                       example + " 0 " + std::to_string(added + 1) + " 0");
        driver.connect(driver.loadbang(), 0, edit, 0);
        // The bang waits 10 ms so that the new boxes and connections are in place, and the 100 ms
        // run leaves time for the report before Pd quits.
        const int wait = driver.obj("delay 10");
        driver.connect(driver.loadbang(), 0, wait, 0);
        const int bang = driver.msg("\\; orvex-help-bang bang");
        driver.connect(wait, 0, bang, 0);
        pdtest::RunOptions options;
        options.extraArgs = {"-open", path};
        const pdtest::RunResult result = pdtest::runPatch(driver, options);

        EXPECT_EQ(result.exitCode, 0) << result.consoleText();
        EXPECT_EQ(helptest::consoleProblems(result), std::vector<std::string>())
            << result.consoleText();
        // Every control, with the values the help patch set at load: the
        // registered defaults.
        EXPECT_EQ(result.linesStartingWith("orvex-help-report: "), fresh.report);
    }
}

TEST_F(HelpPatches, TheExampleDrivesEveryControlWithinItsRange) {
    for (const std::string& object : objects) {
        SCOPED_TRACE(object);
        const PatchFile help = helptest::readPatch(helptest::helpPatchPath(object));
        const Canvas& top = help.top();
        const std::vector<int> examples = exampleObjects(help, object);
        ASSERT_EQ(examples.size(), 1u);
        const std::vector<helptest::Control> controls =
            helptest::parseReport(helptest::freshObject(object).report);
        ASSERT_FALSE(controls.empty());

        std::set<std::string> driven;
        std::set<std::string> selectors;
        for (int message : messagesTo(top, examples[0])) {
            const std::vector<std::string>& atoms = top.boxes[message].atoms;
            if (atoms.empty()) continue;
            // Messages of one atom, such as "bang", are kept as selectors. Those of two atoms
            // ending in "$1" take a value from a GUI and go on to the range check, while other
            // shapes are passed over.
            if (atoms.size() == 1) selectors.insert(atoms[0]);
            if (atoms.size() != 2 || atoms[1] != "$1") continue;
            selectors.insert(atoms[0] + " $1");
            // "active $1" is recorded for the check at the end, but it switches the object and is
            // not looked up among the reported controls.
            if (atoms[0] == "active") continue;
            SCOPED_TRACE(atoms[0]);
            const Gui gui = guiFeeding(top, message);
            EXPECT_TRUE(gui.found) << "no GUI control feeds [" << atoms[0] << " $1(";
            int named = 0;
            for (const helptest::Control& control : controls) {
                if (!helptest::names(atoms[0], control.path)) continue;
                ++named;
                driven.insert(control.path);
                // Allows for rounding between the patch text and the report, in proportion to the
                // range: a maximum of 20000 gives 0.2, and one of 0.5 still gives 0.00001.
                const float slack = 1e-5f * std::max(1.0f, std::fabs(control.maximum));
                if (gui.found) {
                    // The GUI may cover less than the control's range but must not go beyond it.
                    // If a message names several controls, the same GUI range has to fit each of
                    // them.
                    EXPECT_GE(gui.low, control.minimum - slack) << control.path;
                    EXPECT_LE(gui.high, control.maximum + slack) << control.path;
                }
                if (gui.hasDefault) {
                    EXPECT_NEAR(gui.initial, control.initial, slack) << control.path;
                }
            }
            // Catches a message whose selector matches nothing in the report, for example after a
            // control has been renamed.
            EXPECT_GT(named, 0) << "[" << atoms[0] << " $1( names no control";
        }
        // The reverse check: a control in the report that no message reached is missing from the
        // example.
        for (const helptest::Control& control : controls) {
            EXPECT_TRUE(driven.count(control.path)) << "no GUI control sets " << control.path;
        }
        for (const char* selector : {"bang", "active", "active $1"}) {
            EXPECT_TRUE(selectors.count(selector)) << "no [" << selector << "( to the example";
        }
    }
}

TEST_F(HelpPatches, TheExampleIsFedAndHeard) {
    for (const std::string& object : objects) {
        SCOPED_TRACE(object);
        const PatchFile help = helptest::readPatch(helptest::helpPatchPath(object));
        const std::vector<int> examples = exampleObjects(help, object);
        ASSERT_EQ(examples.size(), 1u);
        const helptest::Fresh fresh = helptest::freshObject(object);
        // An object without signal inputs is accepted and its inlet loop does not run, but at
        // least one signal output is required.
        ASSERT_GE(fresh.inputs, 0);
        ASSERT_GT(fresh.outputs, 0);
        // Numbering starts at 1 because inlet 0 and outlet 0 carry control messages, so a signal
        // count of 2 means inlets 1 and 2.
        for (int inlet = 1; inlet <= fresh.inputs; ++inlet) {
            EXPECT_FALSE(help.top().sources(examples[0], inlet).empty())
                << "signal inlet " << inlet;
        }
        for (int outlet = 1; outlet <= fresh.outputs; ++outlet) {
            EXPECT_TRUE(reachesDac(help.top(), examples[0], outlet)) << "signal outlet " << outlet;
        }
    }
}

TEST_F(HelpPatches, ReferenceAndMetaTellTheTruthAboutTheObject) {
    const std::vector<std::string> documented = helptest::documentedObjects();
    for (const std::string& object : objects) {
        SCOPED_TRACE(object);
        const PatchFile help = helptest::readPatch(helptest::helpPatchPath(object));
        const helptest::Fresh fresh = helptest::freshObject(object);

        const Canvas* reference = help.subpatch("reference");
        ASSERT_NE(reference, nullptr) << "no [pd reference]";
        const std::vector<std::string> words = reference->words();
        // Compares whole words, so a control path that appears merely as part of a longer word
        // does not count as mentioned.
        auto mentions = [&](const std::string& word) {
            return std::find(words.begin(), words.end(), word) != words.end();
        };
        for (const char* word :
             {"INLETS:", "OUTLETS:", "ARGUMENTS:", "bang", "active", object.c_str()}) {
            EXPECT_TRUE(mentions(word)) << "the reference does not mention " << word;
        }
        for (const helptest::Control& control : helptest::parseReport(fresh.report)) {
            EXPECT_TRUE(mentions(control.path)) << "the reference does not name " << control.path;
        }

        const Canvas* meta = help.subpatch("META");
        ASSERT_NE(meta, nullptr) << "no [pd META]";
        std::map<std::string, std::string> fields = helptest::metaFields(help);
        // This one is an assertion because the title check below is built from the description and
        // would mean little without it.
        ASSERT_FALSE(fields["DESCRIPTION"].empty());
        // The title box is expected to hold a dash followed by the description, split at white
        // space to match the atoms of a text box.
        std::vector<std::string> title = {"-"};
        for (const std::string& word : split(fields["DESCRIPTION"])) title.push_back(word);
        EXPECT_TRUE(hasText(help.top(), title)) << "the title box differs from the DESCRIPTION";
        EXPECT_EQ(fields["VERSION"], helptest::build().version);
        EXPECT_EQ(fields["LICENSE"], "BSD-3-Clause");
        EXPECT_FALSE(fields["AUTHOR"].empty());
        // Runs one index past the last signal inlet to prove that no extra field exists. With 2
        // signal inputs, INLET_0 to INLET_2 must be present and INLET_3 absent.
        for (int i = 0; i <= fresh.inputs + 1; ++i) {
            EXPECT_EQ(fields.count("INLET_" + std::to_string(i)), i <= fresh.inputs ? 1u : 0u) << i;
        }
        for (int i = 0; i <= fresh.outputs + 1; ++i) {
            EXPECT_EQ(fields.count("OUTLET_" + std::to_string(i)), i <= fresh.outputs ? 1u : 0u)
                << i;
        }

        EXPECT_TRUE(
            hasText(help.top(), {"updated", "for", "orvex", "version", helptest::build().version}));
        EXPECT_TRUE(hasText(help.top(), {"see", "also:"}));
        // The other objects must stand in the patch as real boxes on the top canvas; naming them
        // in a text box is not enough.
        for (const std::string& other : documented) {
            const auto& boxes = help.top().boxes;
            const bool named = std::any_of(boxes.begin(), boxes.end(),
                                           [&](const Box& box) { return isObject(box, other); });
            EXPECT_TRUE(named) << "no [" << other << "] in the patch";
        }
    }
}

}  // namespace
