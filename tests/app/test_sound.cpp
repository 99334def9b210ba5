#include "app/soundgenerator.h"

#include <QtEndian>
#include <cmath>
#include <gtest/gtest.h>

TEST(Sound, LevelOfValueForThreshold)
{
    struct Case {
        int threshold, value, level;
    } cases[] = {
        {100, 100, 0},  {100, 90, 0},    {100, 110, 0},  {100, 111, 1},   {100, 120, 1},
        {100, 89, 1},   {100, 80, 1},    {100, 121, 2},  {100, 205, 10},  {100, 215, 10},
        {100, 305, 20}, {100, 395, 20},  {100, 405, 30}, {100, 1075, 90}, {100, 1085, 100},
        {100, 2000, 100}, {100, 0, 9},   {100, -1000000, 100},
        {0, 0, 0},      {0, 1, 100},     {0, -5, 100},
        {7, 10, 0},     {7, 11, 1},      // s = round(2.65) = 3
        {6, 8, 0},      {6, 9, 1},       // s = round(2.45) = 2
        {2147483647, -2147483647 - 1, 100},  // no overflow at the extremes
    };
    for (const Case &c : cases)
        EXPECT_EQ(SoundGenerator::levelOf(c.value, c.threshold), c.level)
            << "threshold " << c.threshold << " value " << c.value;
    SoundGenerator g;
    EXPECT_EQ(g.getResults(215, 100), 10);
}

TEST(Sound, RhythmTables)
{
    struct Case {
        int level;
        bool above;
        int on, off, tone;
    } cases[] = {
        {1, true, 700, 400, 0},    {2, true, 650, 400, 0},    {5, true, 500, 300, 0},
        {6, true, 400, 300, 0},    {7, true, 300, 300, 1},    {9, true, 200, 200, 1},
        {10, true, 150, 200, 1},   {20, true, 150, 200, 1},   {30, true, 150, 150, 2},
        {100, true, 150, 150, 2},  {1, false, 1000, 500, 3},  {3, false, 1200, 600, 3},
        {5, false, 1200, 600, 3},  {6, false, 1400, 600, 4},  {9, false, 1400, 600, 4},
        {10, false, 1400, 700, 5}, {20, false, 1400, 700, 6}, {60, false, 1400, 700, 7},
    };
    for (const Case &c : cases) {
        const SoundGenerator::Rhythm r = SoundGenerator::rhythmFor(c.level, c.above);
        EXPECT_EQ(r.onMs, c.on) << c.level << (c.above ? " above" : " below");
        EXPECT_EQ(r.offMs, c.off) << c.level << (c.above ? " above" : " below");
        EXPECT_EQ(r.toneIndex, c.tone) << c.level << (c.above ? " above" : " below");
    }
}

TEST(Sound, ToneIsOneSecondOfSixteenBitSamples)
{
    for (int freq : {50, 1500, 6000}) {
        const QByteArray pcm = SoundGenerator::toneWaveform(freq);
        ASSERT_EQ(pcm.size(), 32000);
        const auto *bytes = reinterpret_cast<const uchar *>(pcm.constData());
        int crossings = 0, peak = 0;
        qint16 prev = 0;
        for (int i = 0; i < 16000; ++i) {
            const qint16 s = qFromLittleEndian<qint16>(bytes + 2 * i);
            EXPECT_EQ(s, qint16(1000.0 * std::sin(2.0 * M_PI * freq * i / 16000.0))) << i;
            if (i > 0 && ((prev < 0 && s >= 0) || (prev >= 0 && s < 0)))
                ++crossings;
            peak = std::max(peak, std::abs(int(s)));
            prev = s;
            if (::testing::Test::HasFailure())
                return;
        }
        EXPECT_NEAR(crossings, 2 * freq, 2 * freq / 100 + 2) << freq;
        EXPECT_LE(peak, 1000);
        EXPECT_GE(peak, 950);
    }
}

// This machine has no audio output: the generator stays silent but keeps its
// state, so the rhythm switching can be followed.
TEST(Sound, WithoutAudioDeviceStateStillFollowsTheLevels)
{
    SoundGenerator g;
    g.init();
    EXPECT_FALSE(g.hasOutput());
    EXPECT_EQ(g.toneFrequency(2), 6000);
    g.setThreshold(100);

    g.setValue(115);  // level 1 above: 1500 Hz beep starts at once
    EXPECT_EQ(g.currentLevelValue(), 1);
    EXPECT_EQ(g.toneIndexValue(), 0);
    EXPECT_EQ(g.onIntervalValue(), 700);
    EXPECT_EQ(g.offIntervalValue(), 400);
    EXPECT_EQ(g.silentPhaseValue(), 0);
    EXPECT_EQ(g.waveform(), SoundGenerator::toneWaveform(1500));

    g.setValue(85);  // level 1 below: same level, nothing changes
    EXPECT_EQ(g.toneIndexValue(), 0);
    EXPECT_EQ(g.onIntervalValue(), 700);

    g.playSound();  // end of the beep
    EXPECT_EQ(g.silentPhaseValue(), 1);
    g.setValue(125);  // level 2: same tone, shorter beeps from the next phase
    EXPECT_EQ(g.onIntervalValue(), 650);
    EXPECT_EQ(g.silentPhaseValue(), 1);
    g.playSound();
    EXPECT_EQ(g.silentPhaseValue(), 0);

    g.setValue(165);  // level 6
    g.playSound();
    EXPECT_EQ(g.silentPhaseValue(), 1);
    g.setValue(175);  // level 7: 3000 Hz, beep starts at once
    EXPECT_EQ(g.toneIndexValue(), 1);
    EXPECT_EQ(g.silentPhaseValue(), 0);

    g.setValue(100);  // level 0: silence
    EXPECT_EQ(g.onIntervalValue(), 0);
    EXPECT_EQ(g.offIntervalValue(), 1000);
    EXPECT_EQ(g.silentPhaseValue(), 1);
    g.playSound();
    EXPECT_EQ(g.silentPhaseValue(), 1);  // no beeps without an on phase

    g.setValue(40);  // level 5 below: new tone waits for the next on phase
    EXPECT_EQ(g.toneIndexValue(), 3);
    EXPECT_EQ(g.silentPhaseValue(), 1);
    EXPECT_EQ(g.onIntervalValue(), 1200);

    g.setZero();
    EXPECT_EQ(g.onIntervalValue(), 0);
    EXPECT_EQ(g.toneIndexValue(), -1);
    EXPECT_EQ(g.currentLevelValue(), 5);
    g.setValue(155);  // level 5 above: same level as before setZero, stays silent
    EXPECT_EQ(g.onIntervalValue(), 0);
    g.setValue(165);  // another level restarts the beeps
    EXPECT_EQ(g.onIntervalValue(), 400);
    EXPECT_EQ(g.silentPhaseValue(), 0);
    g.handleStateChanged(QAudio::IdleState);
    g.handleStateChanged(QAudio::StoppedState);
}
