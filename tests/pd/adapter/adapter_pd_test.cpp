// The Pd class of the adapter, driven through lentra~ in the real Pd:
// creation arguments, control messages, the first-dsp rate, fades on the
// audio, block lengths and deletion while audio runs.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "pd_harness.hpp"

using pdtest::Patch;
using pdtest::runPatch;

namespace {

// The console lines a control-outlet [print out] and pd_error produce, in order.
std::vector<std::string> replies(const pdtest::RunResult& result) {
    // Both kinds of line go into one list, so a test also pins the order of replies against
    // errors; the load line and other console output are dropped.
    std::vector<std::string> lines;
    for (const std::string& line : result.console) {
        if (line.rfind("out: ", 0) == 0 || line.rfind("error: ", 0) == 0) lines.push_back(line);
    }
    return lines;
}

// Sends the comma-separated messages in `messages` to a new `object` at load
// and returns the replies.
pdtest::RunResult sendMessages(const std::string& object, const std::string& messages) {
    // One millisecond of Pd is enough, since all the messages are sent at load. Only outlet 0, the
    // control outlet, is printed.
    Patch patch(1);
    const int target = patch.obj(object);
    const int print = patch.obj("print out");
    const int box = patch.msg(messages);
    patch.connect(patch.loadbang(), 0, box, 0);
    patch.connect(box, 0, target, 0);
    patch.connect(target, 0, print, 0);
    return runPatch(patch);
}

TEST(Adapter, LoadLineAndReport) {
    const auto result = sendMessages("lentra~", "bang");
    EXPECT_EQ(result.exitCode, 0) << result.consoleText();
    EXPECT_EQ(result.linesStartingWith("[orvex] lentra~: ").size(), 1u);
    EXPECT_TRUE(result.consoleContains("[orvex] lentra~: 2 inputs, 2 outputs"));
    // The numbers after a path start with the current value and the starting value. They are equal
    // here, as nothing has been written yet.
    EXPECT_EQ(replies(result), (std::vector<std::string>{
                                   "out: hslider /lentra/delay 0 0 0 5000 0.1",
                                   "out: hslider /lentra/feedback 0 0 0 100 0.1",
                                   "out: hslider /lentra/interpolation 10 10 1 100 0.1",
                               }));
}

// A selector matches whole segments at the end of a path, so "delay", "lentra/delay" and the full
// path all read the control, while "lay" does not. With a leading slash it must be the whole path,
// so "/delay 5" writes nothing. Selectors that match nothing pass without a reply or an error.
// Values outside the range are kept as sent (9000 above 5000, 0.5 below 1), and a rejected
// argument leaves feedback at 0.
TEST(Adapter, ReadsWritesAndReportsControlsByPath) {
    const auto result = sendMessages(
        "lentra~",
        "delay 9000, delay, lentra/delay, /lentra/delay, /delay 5, /delay, lay, ain, foo, foo 1, "
        "feedback 1 2, feedback foo, interpolation 0.5, bang");
    EXPECT_EQ(replies(result), (std::vector<std::string>{
                                   "out: /lentra/delay 9000",
                                   "out: /lentra/delay 9000",
                                   "out: /lentra/delay 9000",
                                   "error: [orvex] lentra~: bad control argument: feedback",
                                   "error: [orvex] lentra~: bad control argument: feedback",
                                   "out: hslider /lentra/delay 9000 0 0 5000 0.1",
                                   "out: hslider /lentra/feedback 0 0 0 100 0.1",
                                   "out: hslider /lentra/interpolation 0.5 10 1 100 0.1",
                               }));
}

// The name becomes the first segment of the path and also follows the class name in errors. The
// short selector still finds the control, because matching starts from the path's end.
TEST(Adapter, InstanceNameShapesPathsAndErrors) {
    const auto result =
        sendMessages("lentra~ 44100 left", "delay, left/lentra/delay 3, delay, delay x");
    EXPECT_EQ(replies(result), (std::vector<std::string>{
                                   "out: /left/lentra/delay 0",
                                   "out: /left/lentra/delay 3",
                                   "error: [orvex] lentra~ left: bad control argument: delay",
                               }));
    // User text never acts as a format: a name full of conversions prints as is.
    const auto hostile = sendMessages("lentra~ %s%n%x", "delay 1 2");
    EXPECT_EQ(replies(hostile), (std::vector<std::string>{
                                    "error: [orvex] lentra~ %s%n%x: bad control argument: delay",
                                }));
}

TEST(Adapter, EmptySelectorNamesEveryControl) {
    // [list tosymbol] of nothing makes the empty symbol; [list trim] makes it a selector.
    Patch patch(1);
    const int target = patch.obj("lentra~");
    const int print = patch.obj("print out");
    const int sequence = patch.obj("t b b b");
    const int empty = patch.obj("list tosymbol");
    const int emptyWithNumber = patch.obj("list append 7");
    const int trimRead = patch.obj("list trim");
    const int trimWrite = patch.obj("list trim");
    const int bang = patch.msg("bang");
    patch.connect(patch.loadbang(), 0, sequence, 0);
    // Right to left: read all, then write 7 to all, then report.
    patch.connect(sequence, 2, empty, 0);
    patch.connect(empty, 0, trimRead, 0);
    patch.connect(trimRead, 0, target, 0);
    // A second box, because the first one's outlet feeds the read: sharing it would make the write
    // step read every control once more.
    const int empty2 = patch.obj("list tosymbol");
    patch.connect(sequence, 1, empty2, 0);
    patch.connect(empty2, 0, emptyWithNumber, 0);
    patch.connect(emptyWithNumber, 0, trimWrite, 0);
    patch.connect(trimWrite, 0, target, 0);
    patch.connect(sequence, 0, bang, 0);
    patch.connect(bang, 0, target, 0);
    patch.connect(target, 0, print, 0);
    const auto result = runPatch(patch);
    // The write itself draws no reply. The report shows 7 as each current value beside the
    // unchanged starting value.
    EXPECT_EQ(replies(result), (std::vector<std::string>{
                                   "out: /lentra/delay 0",
                                   "out: /lentra/feedback 0",
                                   "out: /lentra/interpolation 10",
                                   "out: hslider /lentra/delay 7 0 0 5000 0.1",
                                   "out: hslider /lentra/feedback 7 0 0 100 0.1",
                                   "out: hslider /lentra/interpolation 7 10 1 100 0.1",
                               }));
}

// The flag is an integer: 3 and -1 come back as sent, and 0.9 loses its fraction and reads 0.
// "active foo" and "active 1 2" are ignored without an error, so the read after them still gives
// -1. Numbers too large for an int stop at its limits, shown with six digits as 2.14748e+09.
TEST(Adapter, ActiveFlagReadAndWrite) {
    const auto result =
        sendMessages("lentra~",
                     "active, active 3, active, active 0.9, active, active -1, active, active foo, "
                     "active 1 2, active, active 1e+30, active, active -1e+30, active");
    EXPECT_EQ(replies(result), (std::vector<std::string>{
                                   "out: active 1",
                                   "out: active 3",
                                   "out: active 0",
                                   "out: active -1",
                                   "out: active -1",
                                   "out: active 2.14748e+09",
                                   "out: active -2.14748e+09",
                               }));
}

// Plays a one-sample impulse into every object given and returns, for each,
// the position of the impulse in its left output, with "interpolation 0" and
// "delay 10" sent at load (before audio starts).
std::vector<int> impulseDelays(const std::vector<std::string>& objects, int rate) {
    // All objects share one Pd and one player, so they receive the same impulse. It is the first
    // sample of the array and playing starts at load, so the position found in a recording is the
    // delay in samples.
    Patch patch(200);
    patch.obj("array define impulse 64");
    const int setImpulse = patch.msg("\\; impulse 0 1");
    const int player = patch.obj("tabplay~ impulse");
    patch.connect(patch.loadbang(), 0, setImpulse, 0);
    patch.connect(patch.loadbang(), 0, player, 0);
    const int controls = patch.msg("interpolation 0, delay 10");
    patch.connect(patch.loadbang(), 0, controls, 0);
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const int object = patch.obj(objects[i]);
        patch.connect(controls, 0, object, 0);
        patch.connect(player, 0, object, 1);
        // Long enough for the longest delay the callers expect, 1920 samples.
        patch.record(object, 1, "out" + std::to_string(i), 4096);
    }
    pdtest::RunOptions options;
    options.rate = rate;
    const auto result = runPatch(patch, options);
    std::vector<int> positions;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const auto& recorded = result.signal("out" + std::to_string(i));
        // Stays -1 when the output is silent, which matches no expected delay.
        int position = -1;
        for (std::size_t n = 0; n < recorded.size(); ++n) {
            if (recorded[n] != 0.0f) {
                // The impulse has to arrive whole; a delay spread over several samples would fail
                // here or as a second impulse.
                EXPECT_EQ(recorded[n], 1.0f) << objects[i];
                if (position >= 0) ADD_FAILURE() << objects[i] << ": second impulse at " << n;
                if (position < 0) position = static_cast<int>(n);
            }
        }
        positions.push_back(position);
    }
    return positions;
}

// The delay is set in milliseconds but counted in samples at the engine's own rate, so the
// position reveals that rate: 10 ms are 441 samples at 44100 Hz and 480 at 48000, whatever Pd runs
// at. Zero, negative numbers and 0.5 give no usable rate and leave the chain's 48000. Of two
// numbers the last counts, and a name may stand before or after it.
TEST(Adapter, CreationRateIsTheLastNumberAndFallsBackToTheChainRate) {
    const struct {
        const char* object;
        int delaySamples;  // 10 ms at the rate the engine runs at
    } cases[] = {
        {"lentra~", 480},  // chain rate, controls written before audio kept
        {"lentra~ 0", 480},
        {"lentra~ -5", 480},
        {"lentra~ 0.5", 480},
        {"lentra~ -1e+30", 480},
        {"lentra~ 44100.9", 441},
        {"lentra~ 22050 44100", 441},
        {"lentra~ left 44100", 441},
        {"lentra~ 44100 left", 441},
        {"lentra~ 96000", 960},
        {"lentra~ 1e+30", 1920},  // constants clamp at 192000
    };
    std::vector<std::string> objects;
    for (const auto& c : cases) objects.push_back(c.object);
    const std::vector<int> delays = impulseDelays(objects, 48000);
    for (std::size_t i = 0; i < objects.size(); ++i) {
        EXPECT_EQ(delays[i], cases[i].delaySamples) << objects[i];
    }
}

struct FadeCase {
    int rate;
    int block;
    const char* object;
    int expectedLength;  // samples of the fade: fadeBlocks × block
};

// Feeds 1 into an object with feedback 50 % (so its steady output is 2 while
// on and 1 in bypass), sends "active 0" after 100 ms and "active 1" after
// 400 ms, and checks both fades on the recorded output. All cases of one call
// run in one Pd at the first case's rate.
void checkFades(const std::vector<FadeCase>& cases) {
    const int rate = cases.front().rate;
    // 700 ms of sound: steady until 100, the fade and bypass until 400, then the fade back, with
    // 300 ms left for it.
    const int samples = rate * 7 / 10;
    Patch patch(700);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        int index = 0;
        auto& sub = patch.subpatch("fade" + std::to_string(i), &index);
        // Each case has a subpatch of its own, because block~ sets the block length for a whole
        // canvas.
        sub.obj("block~ " + std::to_string(cases[i].block));
        const int one = sub.obj("sig~ 1");
        const int object = sub.obj(cases[i].object);
        // Half of the output is fed back, so an input of 1 settles at 1 / (1 - 0.5) = 2, which
        // tells the engine's output from the bypassed input.
        const int setup = sub.msg("feedback 50");
        const int off = sub.obj("delay 100");
        const int offMessage = sub.msg("active 0");
        const int on = sub.obj("delay 400");
        const int onMessage = sub.msg("active 1");
        sub.connect(sub.loadbang(), 0, setup, 0);
        sub.connect(setup, 0, object, 0);
        sub.connect(one, 0, object, 1);
        sub.connect(sub.loadbang(), 0, off, 0);
        sub.connect(off, 0, offMessage, 0);
        sub.connect(offMessage, 0, object, 0);
        sub.connect(sub.loadbang(), 0, on, 0);
        sub.connect(on, 0, onMessage, 0);
        sub.connect(onMessage, 0, object, 0);
        patch.record(sub, object, 1, "fade" + std::to_string(i), samples);
    }
    pdtest::RunOptions options;
    options.rate = rate;
    const auto result = runPatch(patch, options);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& out = result.signal("fade" + std::to_string(i));
        SCOPED_TRACE(std::string(cases[i].object) + " block " + std::to_string(cases[i].block));
        // Off: after the start-up, the first sample below 2 is the fade's second;
        // its last is still above 1.
        std::size_t second = rate / 20;
        // From 50 ms to about 83 ms the output must already rest at exactly 2; the search below
        // takes the first sample under 2 as the start of the fade and would be misled by a slow
        // settling.
        for (std::size_t n = second; n < static_cast<std::size_t>(rate / 12); ++n)
            ASSERT_EQ(out[n], 2.0f);
        while (second < out.size() && !(out[second] < 2.0f)) ++second;
        std::size_t end = second;
        while (end < out.size() && out[end] != 1.0f) ++end;
        ASSERT_LT(end, out.size());
        // The fade's first sample has the engine's full weight and still reads 2, so the fade
        // begins one sample before the first visible drop.
        const std::size_t first = second - 1;
        if (cases[i].expectedLength == 0) {
            // With no whole block to fade over, the first sample that differs from 2 is already
            // the bypassed 1.
            EXPECT_EQ(end, second);  // switched at once
        } else {
            EXPECT_EQ(end - first, static_cast<std::size_t>(cases[i].expectedLength));
            // A straight line from 2 towards 1: over 4352 samples each step is 1/4352, and the 1
            // itself is first reached on the sample after the last step.
            const float slope = 1.0f / static_cast<float>(cases[i].expectedLength);
            for (std::size_t k = 0; k < end - first; ++k) {
                ASSERT_NEAR(out[first + k], 2.0f - slope * k, 2e-4f) << k;
            }
        }
        // In bypass the input passes unchanged.
        for (std::size_t n = end; n < end + 1000; ++n) ASSERT_EQ(out[n], 1.0f) << n;
        // On again: from the bypass back to the engine's frozen state.
        std::size_t rise = end;
        while (rise < out.size() && out[rise] == 1.0f) ++rise;
        // Same reasoning as for the fade out, mirrored: the rise begins at the bypass value, so
        // its first sample reads 1 and lies one before `rise`.
        std::size_t top = rise;
        while (top < out.size() && out[top] != 2.0f) ++top;
        ASSERT_LT(top, out.size());
        if (cases[i].expectedLength == 0) {
            EXPECT_EQ(top, rise);
        } else {
            EXPECT_EQ(top - (rise - 1), static_cast<std::size_t>(cases[i].expectedLength));
        }
    }
}

TEST(Adapter, FadeLastsATenthOfASecondInWholeBlocks) {
    // The length is a tenth of a second rounded down to whole blocks. At 44100 Hz that is 4410
    // samples: 68 blocks of 64 (4352), 4410 blocks of 1, or 2 blocks of 2048. An object created
    // with 48000 counts 4800 samples instead, which is 75 blocks of 64, even in a chain at 44100.
    checkFades({
        {44100, 64, "lentra~", 68 * 64},
        {44100, 1, "lentra~", 4410},
        {44100, 2048, "lentra~", 2 * 2048},
        {44100, 64, "lentra~ 48000", 75 * 64},  // the object's own rate, not the chain's
    });
    // A call of its own, because all cases of one call share the rate of the first.
    checkFades({{48000, 64, "lentra~", 75 * 64}});
    checkFades({{8000, 2048, "lentra~", 0}});  // a block longer than a tenth of a second
}

TEST(Adapter, BlockLengthsOneToTwoThousand) {
    Patch patch(300);
    for (int block : {1, 64, 2048}) {
        auto& sub = patch.subpatch("b" + std::to_string(block));
        sub.obj("block~ " + std::to_string(block));
        // Array names are global in Pd, not local to a subpatch, so the block length is part of
        // the name.
        sub.obj("array define in" + std::to_string(block) + " 64");
        const int setImpulse = sub.msg("\\; in" + std::to_string(block) + " 0 1");
        const int player = sub.obj("tabplay~ in" + std::to_string(block));
        const int object = sub.obj("lentra~");
        const int controls = sub.msg("interpolation 0, delay 10");
        sub.connect(sub.loadbang(), 0, setImpulse, 0);
        sub.connect(sub.loadbang(), 0, player, 0);
        sub.connect(sub.loadbang(), 0, controls, 0);
        sub.connect(controls, 0, object, 0);
        sub.connect(player, 0, object, 1);
        // The same impulse goes into both channels, so each of them is checked at every block
        // length.
        sub.connect(player, 0, object, 2);
        patch.record(sub, object, 1, "left" + std::to_string(block), 8192);
        patch.record(sub, object, 2, "right" + std::to_string(block), 8192);
    }
    const auto result = runPatch(patch);
    for (int block : {1, 64, 2048}) {
        for (const char* side : {"left", "right"}) {
            const auto& out = result.signal(side + std::to_string(block));
            for (std::size_t n = 0; n < out.size(); ++n) {
                // Each sample is compared, not just the impulse. 480 samples are seven and a half
                // blocks of 64 and less than one of 2048, so a delay rounded to block borders
                // would fail.
                ASSERT_EQ(out[n], n == 480 ? 1.0f : 0.0f) << side << block << " at " << n;
            }
        }
    }
}

// Deletes and creates objects every 20 ms while the audio runs, each change altering the signal
// chain. The test passes if Pd exits normally, prints no error and still handles a message near
// the end.
TEST(Adapter, ObjectsDeletedAndCreatedWhileAudioRuns) {
    Patch patch(300);
    int subIndex = 0;
    auto& sub = patch.subpatch("sub", &subIndex);
    for (int i = 0; i < 4; ++i) {
        const int noise = sub.obj("noise~");
        // Covers both kinds of creation: with a rate of its own, and with only a name, where the
        // rate comes from the chain.
        const int object = sub.obj(i % 2 ? "lentra~ 48000" : "lentra~ x");
        const int out = sub.obj("dac~");
        sub.connect(noise, 0, object, 1);
        sub.connect(object, 1, out, 0);
    }
    const int churn = patch.obj("metro 20");
    patch.connect(patch.loadbang(), 0, churn, 0);
    // The box sends its stored value, and [== 0] inverts it and stores the result in the cold
    // inlet for the next tick. Starting from 0, the first tick yields 1 and creates two objects,
    // the second yields 0 and clears the subpatch, and so on in turn.
    const int toggle = patch.obj("f");
    const int flip = patch.obj("== 0");
    patch.connect(churn, 0, toggle, 0);
    patch.connect(toggle, 0, flip, 0);
    patch.connect(flip, 0, toggle, 1);
    const int select = patch.obj("sel 0 1");
    patch.connect(flip, 0, select, 0);
    const int clear = patch.msg("\\; pd-sub clear");
    const int create = patch.msg("\\; pd-sub obj 10 10 lentra~ 48000 \\; pd-sub obj 10 40 lentra~");
    patch.connect(select, 0, clear, 0);
    patch.connect(select, 1, create, 0);
    const int done = patch.obj("print alive");
    // 10 ms before the end of the run, after some fourteen rounds of changes.
    const int last = patch.obj("delay 290");
    const int message = patch.msg("still running");
    patch.connect(patch.loadbang(), 0, last, 0);
    patch.connect(last, 0, message, 0);
    patch.connect(message, 0, done, 0);
    const auto result = runPatch(patch);
    EXPECT_EQ(result.exitCode, 0) << result.consoleText();
    EXPECT_TRUE(result.consoleContains("alive: still running")) << result.consoleText();
    EXPECT_FALSE(result.consoleContains("error")) << result.consoleText();
}

}  // namespace

namespace {

// Switching audio off and on rebuilds the chain: the object created without
// a rate was initialised at the first dsp call only, so its delay line and
// controls survive.
TEST(Adapter, ChainRebuildsKeepStateAndControls) {
    Patch patch(300);
    patch.obj("array define impulse 64");
    const int setImpulse = patch.msg("\\; impulse 0 1");
    const int player = patch.obj("tabplay~ impulse");
    patch.connect(patch.loadbang(), 0, setImpulse, 0);
    patch.connect(patch.loadbang(), 0, player, 0);
    const int object = patch.obj("lentra~");
    const int controls = patch.msg("interpolation 0, delay 100");
    patch.connect(patch.loadbang(), 0, controls, 0);
    patch.connect(controls, 0, object, 0);
    patch.connect(player, 0, object, 1);
    // At 50 ms the impulse is inside the delay line: it went in at the start and is due out at 100
    // ms. Only then does the test show whether the line outlives the rebuilds.
    const int rebuild = patch.obj("delay 50");
    const int restart = patch.msg("\\; pd dsp 0 \\; pd dsp 1 \\; pd dsp 0 \\; pd dsp 1");
    const int read = patch.msg("delay, interpolation");
    patch.connect(patch.loadbang(), 0, rebuild, 0);
    patch.connect(rebuild, 0, restart, 0);
    // Connected after the restart, and Pd serves connections from one outlet in their order, so
    // the controls are read once the rebuilds are done.
    patch.connect(rebuild, 0, read, 0);
    patch.connect(read, 0, object, 0);
    const int print = patch.obj("print out");
    patch.connect(object, 0, print, 0);
    patch.record(object, 1, "out", 9600);
    const auto result = runPatch(patch);
    EXPECT_EQ(replies(result),
              (std::vector<std::string>{"out: /lentra/delay 100", "out: /lentra/interpolation 0"}));
    const auto& out = result.signal("out");
    std::vector<std::size_t> nonZero;
    for (std::size_t n = 0; n < out.size(); ++n) {
        if (out[n] != 0.0f) nonZero.push_back(n);
    }
    // 100 ms at 48000 Hz are 4800 samples. A cleared line would leave no impulse at all and
    // controls set back to their defaults would move it, so this one position shows that both
    // survived.
    EXPECT_EQ(nonZero, (std::vector<std::size_t>{4800}));
}

}  // namespace
