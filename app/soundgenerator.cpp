/*
 * Turns a measured value into beeps. init fills the tone table and sets up 16-bit mono PCM output
 * at 16 kHz and a timer. setValue maps the value's distance from the threshold to a level, the
 * level to a rhythm row, and the row to on and off times and a tone, regenerating the one-second
 * sine buffer when the tone changes. playSound, run by the timer, alternates a sounding phase at
 * full volume with a silent phase at zero volume, and handleStateChanged writes the buffer again
 * when output runs idle while sounding.
 */
#include "app/soundgenerator.h"

#include <QAudioDeviceInfo>
#include <QAudioOutput>
#include <QMetaType>
#include <QTimer>
#include <QtEndian>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

const int kSampleRate = 16000;
const int kBufferBytes = 32000;  // one second of 16-bit mono

// Above the threshold: shorter beeps and higher tones the further out.
const SoundGenerator::Rhythm kAbove[12] = {
    {700, 400, 0}, {650, 400, 0}, {600, 400, 0}, {550, 400, 0}, {500, 300, 0}, {400, 300, 0},
    {300, 300, 1}, {200, 200, 1}, {200, 200, 1}, {150, 200, 1}, {150, 200, 1}, {150, 150, 2},
};
// Below the threshold: long beeps with falling tones.
const SoundGenerator::Rhythm kBelow[12] = {
    {1000, 500, 3}, {1000, 500, 3}, {1200, 600, 3}, {1200, 600, 3}, {1200, 600, 3}, {1400, 600, 4},
    {1400, 600, 4}, {1400, 600, 4}, {1400, 600, 4}, {1400, 700, 5}, {1400, 700, 6}, {1400, 700, 7},
};

} // namespace

SoundGenerator::SoundGenerator(QObject *parent) : QObject(parent) {}

SoundGenerator::~SoundGenerator()
{
    if (beepTimer)
        beepTimer->stop();
    if (audioOutput)
        audioOutput->stop();
    delete beepTimer;
    delete audioOutput;
}

void SoundGenerator::init()
{
    // Indices 0 to 2 are the tones of the above rows and 3 to 7 those of the below rows.
    const int tones[8] = {1500, 3000, 6000, 1200, 750, 300, 150, 50};
    std::copy(tones, tones + 8, toneTable);

    qRegisterMetaType<QAudio::State>("QAudio::State");
    format.setSampleRate(kSampleRate);
    format.setChannelCount(1);
    format.setSampleSize(16);
    format.setCodec("audio/pcm");
    format.setByteOrder(QAudioFormat::LittleEndian);
    format.setSampleType(QAudioFormat::SignedInt);

    // Level -1 and tone -1 match no real level or tone, so the first setValue always sets a
    // rhythm.
    toneIndex = -1;
    currentLevel = -1;
    onInterval = 0;
    offInterval = 0;
    silentPhase = 1;

    const QAudioDeviceInfo device = QAudioDeviceInfo::defaultOutputDevice();
    // Without a usable device no output or timer is made, so setVolume, playSound and the state
    // handler do nothing.
    if (device.isNull() || !device.isFormatSupported(format)) {
        std::printf("Raw audio format not supported by backend, cannot play audio.\n");
        std::fflush(stdout);
        return;
    }
    audioOutput = new QAudioOutput(device, format, this);
    connect(audioOutput, &QAudioOutput::stateChanged, this, &SoundGenerator::handleStateChanged);
    waveformBuffer = QByteArray(kBufferBytes, '\0');
    audioDevice = audioOutput->start();
    if (!audioDevice) {
        delete audioOutput;
        audioOutput = nullptr;
        return;
    }
    deviceStarted = 1;
    // The first write is the zero-filled buffer, a second of silence.
    audioDevice->write(waveformBuffer);
    beepTimer = new QTimer(this);
    connect(beepTimer, &QTimer::timeout, this, &SoundGenerator::playSound);
    // The first tick comes after one second; playSound then sets the interval to the current on or
    // off time.
    beepTimer->setInterval(1000);
    beepTimer->start();
}

int SoundGenerator::toneFrequency(int index) const
{
    return index >= 0 && index < 8 ? toneTable[index] : 0;
}

void SoundGenerator::setThreshold(int t)
{
    threshold = t;
}

int SoundGenerator::levelOf(int value, int t)
{
    // s = sqrt(t) rounded half away from zero; k = how many times the band
    // [t - s, t + s] must be widened by s until it holds the value (at most 99).
    const long long s = t > 0 ? std::llround(std::sqrt(double(t))) : 0;
    const long long diff = std::llabs((long long)value - (long long)t);
    // Example: t = 100 gives s = 10; value 135 is 35 away, k = (35 + 9) / 10 - 1 = 3, level 3;
    // value 400 is 300 away, k = 29, level 20.
    long long k;
    if (diff <= s)
        k = 0;
    else if (s == 0)
        k = 99;
    else
        k = std::min<long long>(99, (diff + s - 1) / s - 1);
    // Levels above 10 round down to tens, and k of 98 or 99 gives 100, as any value other than t
    // does when t is at most 0.
    if (k <= 10)
        return int(k);
    if (k <= 97)
        return int(10 * (k / 10));
    return 100;
}

SoundGenerator::Rhythm SoundGenerator::rhythmFor(int level, bool above)
{
    int row;
    // Levels 0 and 1 share row 0, 2 to 10 take rows 1 to 9, 20 takes row 10, and 30 and up take
    // row 11.
    if (level <= 1)
        row = 0;
    else if (level <= 10)
        row = level - 1;
    else if (level < 30)
        row = 10;
    else
        row = 11;
    return above ? kAbove[row] : kBelow[row];
}

QByteArray SoundGenerator::toneWaveform(int freq)
{
    QByteArray buffer(kBufferBytes, '\0');
    auto *out = reinterpret_cast<uchar *>(buffer.data());
    for (int i = 0; i < kBufferBytes / 2; ++i) {
        // For an integer frequency one second holds whole cycles, so the buffer repeats without a
        // jump.
        const double v = 1000.0 * std::sin(2.0 * M_PI * freq * i / kSampleRate);
        qToLittleEndian<qint16>(qint16(v), out + 2 * i);
    }
    return buffer;
}

void SoundGenerator::generate_waveform(int freq)
{
    waveformBuffer = toneWaveform(freq);
}

void SoundGenerator::setVolume(double volume)
{
    if (audioOutput)
        audioOutput->setVolume(volume);
}

void SoundGenerator::setValue(int value)
{
    const int level = levelOf(value, threshold);
    // An unchanged level leaves the running rhythm as it is.
    if (level == currentLevel)
        return;
    currentLevel = level;
    std::printf("\n");
    std::fflush(stdout);

    // Level 0 mutes, and onInterval 0 keeps playSound in the silent phase until a level above 0
    // comes.
    if (level == 0) {
        offInterval = 1000;
        onInterval = 0;
        setVolume(0.0);
        silentPhase = 1;
        return;
    }
    const bool above = value > threshold;
    const Rhythm r = rhythmFor(level, above);
    onInterval = r.onMs;
    offInterval = r.offMs;
    // Same tone: only the on and off times change, and they take effect at the next phase switch.
    if (r.toneIndex == toneIndex)
        return;
    generate_waveform(toneTable[r.toneIndex]);
    toneIndex = r.toneIndex;
    // Above the threshold a new tone sounds at once; below it, it waits for the timer.
    if (above) {
        silentPhase = 1;
        playSound();
    }
}

// Clearing the tone makes the next setValue generate its waveform again, but currentLevel stays,
// so a value at the same level stays silent.
void SoundGenerator::setZero()
{
    setVolume(0.0);
    silentPhase = 1;
    onInterval = 0;
    toneIndex = -1;
}

void SoundGenerator::playSound()
{
    if (beepTimer)
        beepTimer->stop();
    if (silentPhase == 1) {
        if (onInterval > 0) {
            setVolume(1.0);
            silentPhase = 0;
            // The buffer is written again only when the device reports no bytes available.
            if (audioDevice && audioDevice->bytesAvailable() == 0)
                audioDevice->write(waveformBuffer);
            if (beepTimer)
                beepTimer->setInterval(onInterval);
        }
    } else {
        if (beepTimer)
            beepTimer->setInterval(offInterval);
        setVolume(0.0);
        silentPhase = 1;
    }
    // The timer stops at the start and restarts here, so a call from setValue begins a full
    // interval.
    if (beepTimer)
        beepTimer->start();
}

void SoundGenerator::handleStateChanged(QAudio::State newState)
{
    if (newState == QAudio::IdleState) {
        // Output that drains while sounding at full volume gets the buffer again, keeping the tone
        // going.
        if (audioOutput && audioDevice && audioOutput->volume() == 1.0 && deviceStarted == 1)
            audioDevice->write(waveformBuffer);
    } else if (newState == QAudio::StoppedState) {
        if (audioOutput && audioOutput->error() != QAudio::NoError) {
            std::printf("error\n");
            std::fflush(stdout);
        }
    }
}
