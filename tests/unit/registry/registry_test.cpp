// The control registry and its path rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pd_ui.hpp"

namespace {

// The level decides what an empty result turns into: at 0 the class name stands in, at 1 and 2 the
// result stays empty.
struct MangleCase {
    const char* label;
    int level;
    const char* expected;
};

// A run of other characters folds into one dash between kept characters and vanishes at either
// end. In "Gain (dB)" the space and opening bracket give one dash and the closing bracket drops
// out. The label "0x00" counts as empty, but only as a whole: "0x000" is kept.
TEST(Mangle, KeepsLettersAndDigitsAndFoldsSeparators) {
    const MangleCase cases[] = {
        {"a b", 1, "a-b"},
        {" a", 1, "a"},
        {"a ", 1, "a"},
        {"0x00", 2, ""},
        {"0x000", 1, "0x000"},
        {"Gain (dB)", 1, "Gain-dB"},
        {"--a--b--", 1, "a-b"},
        {"***", 1, ""},
        {"", 1, ""},
        {"", 0, "piano"},
        {"0x00", 0, "piano"},
        {"a/b", 1, "a-b"},
        {"\xc3\xa9t\xc3\xa9", 1, "t"},  // bytes above 127 are separators
    };
    for (const MangleCase& c : cases) {
        EXPECT_EQ(mangle("piano", c.level, c.label), c.expected) << "label '" << c.label << "'";
    }
    // A null label stays empty even at level 0, where "" becomes "piano".
    EXPECT_EQ(mangle("piano", 0, nullptr), "");
}

// A trailing slash is dropped unless the path is nothing but slashes, which leaves the root "/".
TEST(Normpath, AddsLeadingSlashAndCollapsesDoubles) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "/"},    {"a//b", "/a/b"}, {"/a/", "/a"},
        {"///", "/"}, {"a/b", "/a/b"},  {"a////b//", "/a/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(normpath(c.first), c.second) << c.first;
}

TEST(Pathcat, JoinsWithOneSlash) {
    EXPECT_EQ(pathcat("", ""), "/");
    EXPECT_EQ(pathcat("a", ""), "/a");
    EXPECT_EQ(pathcat("", "b"), "/b");
    EXPECT_EQ(pathcat("a/", "/b"), "/a/b");
}

// Registers one slider per (box labels, control label) description and
// returns the resulting path.
std::string pathOf(const char* instance, std::vector<const char*> boxes, const char* label) {
    // The std::string return type copies the path, so the result outlives this local registry.
    PdUI ui("piano", instance);
    float value = 0;
    // Boxes open outermost first, so the slider's label is mangled at level boxes.size(), which is
    // 0 for an empty list.
    for (const char* box : boxes) ui.openVerticalBox(box);
    ui.addHorizontalSlider(label, &value, 0, 0, 1, 0.1f);
    for (std::size_t i = 0; i < boxes.size(); ++i) ui.closeBox();
    // EXPECT is needed here because ASSERT does not compile in a function that returns a value.
    EXPECT_EQ(ui.elementCount, 1);
    EXPECT_EQ(ui.level, 0);
    return ui.elements[0].path;
}

// "0x00" shows the effect of depth: as the outermost box it becomes "piano", inside another box it
// adds nothing.
TEST(PdUI, PathShapes) {
    EXPECT_EQ(pathOf(nullptr, {"piano"}, "gain"), "/piano/gain");
    EXPECT_EQ(pathOf("left", {"piano"}, "gain"), "/left/piano/gain");
    EXPECT_EQ(pathOf(nullptr, {"0x00"}, "gain"), "/piano/gain");
    EXPECT_EQ(pathOf(nullptr, {""}, "gain"), "/piano/gain");
    EXPECT_EQ(pathOf(nullptr, {"piano", "0x00"}, "gain"), "/piano/gain");
    EXPECT_EQ(pathOf(nullptr, {"piano"}, "Gain (dB)"), "/piano/Gain-dB");
    EXPECT_EQ(pathOf(nullptr, {"piano"}, "--a--b--"), "/piano/a-b");
    EXPECT_EQ(pathOf(nullptr, {"piano"}, ""), "/piano");
    EXPECT_EQ(pathOf(nullptr, {}, "gain"), "/gain");
    // With no box open the empty label itself is at level 0 and takes the class name. With the box
    // "piano" open, the same path comes from the box alone.
    EXPECT_EQ(pathOf(nullptr, {}, ""), "/piano");
    EXPECT_EQ(pathOf(nullptr, {"piano"}, "***"), "/piano");
    // The instance name enters unmangled; its "//" collapses in the paths.
    EXPECT_EQ(pathOf("a//b", {"piano"}, "gain"), "/a/b/piano/gain");
    EXPECT_EQ(pathOf("my synth", {"piano"}, "gain"), "/my synth/piano/gain");
}

// The instance name starts the box path but does not count as a level, so two open boxes give
// level 2.
TEST(PdUI, BoxPathReturnsToInstanceNameAfterBalancedDescription) {
    PdUI ui("piano", "left");
    ui.openTabBox("a");
    ui.openHorizontalBox("b c");
    EXPECT_EQ(ui.boxPath, "left/a/b-c");
    EXPECT_EQ(ui.level, 2);
    ui.closeBox();
    ui.closeBox();
    EXPECT_EQ(ui.boxPath, "left");
    EXPECT_EQ(ui.level, 0);
}

TEST(PdUI, ExtraCloseEmptiesBoxPathAndGoesBelowZero) {
    PdUI ui("piano", nullptr);
    ui.closeBox();
    EXPECT_EQ(ui.level, -1);
    EXPECT_EQ(ui.boxPath, "");
    float value = 0;
    // Below level 0 an empty label is not replaced by the class name.
    ui.addButton("", &value);
    // ASSERT stops the test here, before elements[0] is read from an empty registry.
    ASSERT_EQ(ui.elementCount, 1);
    EXPECT_STREQ(ui.elements[0].path, "/");
}

TEST(PdUI, StoresKindAndNumbersPerAddOperation) {
    PdUI ui("lentra", nullptr);
    float v[7] = {};
    ui.addButton("b", &v[0]);
    ui.addCheckButton("c", &v[1]);
    // Four different numbers per slider make a swap of initial, minimum, maximum or step show up.
    ui.addVerticalSlider("vs", &v[2], 1, 2, 3, 4);
    ui.addHorizontalSlider("hs", &v[3], 5, 6, 7, 8);
    ui.addNumEntry("n", &v[4], 9, 10, 11, 12);
    ui.addVerticalBargraph("vb", &v[5], -1, 1);
    ui.addHorizontalBargraph("hb", &v[6], -2, 2);
    struct Expected {
        ControlKind kind;
        const char* path;
        float initial, minimum, maximum, step;
    };
    // Rows follow the order of the add calls. Buttons and checkboxes get the fixed range 0 to 1
    // with step 1; bargraphs are given just a range, so initial and step are 0.
    const Expected expected[] = {
        {kButton, "/b", 0, 0, 1, 1},
        {kCheckbox, "/c", 0, 0, 1, 1},
        {kVerticalSlider, "/vs", 1, 2, 3, 4},
        {kHorizontalSlider, "/hs", 5, 6, 7, 8},
        {kNumEntry, "/n", 9, 10, 11, 12},
        {kVerticalBargraph, "/vb", 0, -1, 1, 0},
        {kHorizontalBargraph, "/hb", 0, -2, 2, 0},
    };
    ASSERT_EQ(ui.elementCount, 7);
    for (int i = 0; i < 7; ++i) {
        const ControlElement& e = ui.elements[i];
        EXPECT_EQ(e.kind, expected[i].kind);
        EXPECT_STREQ(e.path, expected[i].path);
        // The element keeps the address of the caller's variable, not a copy of its value.
        EXPECT_EQ(e.value, &v[i]);
        EXPECT_EQ(e.initial, expected[i].initial);
        EXPECT_EQ(e.minimum, expected[i].minimum);
        EXPECT_EQ(e.maximum, expected[i].maximum);
        EXPECT_EQ(e.step, expected[i].step);
    }
}

TEST(PdUI, EmptyRegistryAndIgnoredCalls) {
    PdUI ui;
    EXPECT_EQ(ui.elementCount, 0);
    EXPECT_EQ(ui.elements, nullptr);
    float value = 0;
    // Metadata and sound files create no element, so the count stays 0.
    ui.declare(&value, "unit", "ms");
    ui.declare(nullptr, "tooltip", "box");
    ui.addSoundfile("file", "text", nullptr);
    ui.run();
    EXPECT_EQ(ui.elementCount, 0);
    EXPECT_EQ(ui.sizeOfORVEXFLOAT(), 4);
    EXPECT_STREQ(ui.className, "");
}

// Duplicates are neither merged nor renamed; the elements differ in the variable they point to.
TEST(PdUI, SameLabelTwiceGivesTwoElementsWithOnePath) {
    PdUI ui("piano", nullptr);
    float a = 0, b = 0;
    ui.openVerticalBox("piano");
    ui.addNumEntry("gain", &a, 0, 0, 1, 0.1f);
    ui.addNumEntry("gain", &b, 0, 0, 1, 0.1f);
    ui.closeBox();
    ASSERT_EQ(ui.elementCount, 2);
    EXPECT_STREQ(ui.elements[0].path, ui.elements[1].path);
    EXPECT_NE(ui.elements[0].value, ui.elements[1].value);
}

TEST(MetaCollector, KeysByPointerNotText) {
    MY_Meta meta;
    const char* key = "name";
    // An array has its own address, whereas a second equal literal might share the first one's.
    char copy[] = "name";
    meta.declare(key, "one");
    meta.declare(key, "two");
    meta.declare(copy, "three");
    // "two" replaced "one" under the same pointer, and the copy added a second entry despite its
    // equal text.
    EXPECT_EQ(meta.size(), 2u);
    EXPECT_STREQ(meta[key], "two");
}

}  // namespace
