#pragma once
// Count-rate sound: beeps whose tone, length and pause tell how many
// square-root steps the count lies above or below the background threshold.
// Without an audio output that takes the format it keeps its state and stays
// silent.
#include <QAudio>
#include <QAudioFormat>
#include <QByteArray>
#include <QObject>

class QAudioOutput;
class QIODevice;
class QTimer;

class SoundGenerator : public QObject
{
    Q_OBJECT

public:
    // One row of the rhythm tables.
    struct Rhythm {
        int onMs;
        int offMs;
        int toneIndex;
    };

    explicit SoundGenerator(QObject *parent = nullptr);
    ~SoundGenerator() override;

    // Level of value for threshold: 0 … 10, 20, 30, … 100.
    int getResults(int value, int threshold) const { return levelOf(value, threshold); }
    static int levelOf(int value, int threshold);
    // Beep rhythm and tone for a level (1 … 100) on one side of the threshold.
    static Rhythm rhythmFor(int level, bool above);
    // One second of a tone: 16000 signed 16-bit little-endian mono samples.
    static QByteArray toneWaveform(int freq);

    // State, for the main window's status and for tests.
    bool hasOutput() const { return audioOutput != nullptr; }
    int thresholdValue() const { return threshold; }
    int currentLevelValue() const { return currentLevel; }
    int toneIndexValue() const { return toneIndex; }
    int onIntervalValue() const { return onInterval; }
    int offIntervalValue() const { return offInterval; }
    int silentPhaseValue() const { return silentPhase; }
    int toneFrequency(int index) const;
    const QByteArray &waveform() const { return waveformBuffer; }

public slots:
    void init();
    void setThreshold(int threshold);
    void setValue(int value);
    void setZero();
    void generate_waveform(int freq);
    void handleStateChanged(QAudio::State newState);
    void playSound();

private:
    void setVolume(double volume);

    QAudioFormat format;
    QAudioOutput *audioOutput = nullptr;
    QIODevice *audioDevice = nullptr;
    QByteArray waveformBuffer;
    QTimer *beepTimer = nullptr;
    int toneTable[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int toneIndex = -1;
    int threshold = 0;
    int currentLevel = -1;
    int onInterval = 0;
    int offInterval = 0;
    int silentPhase = 1;
    int deviceStarted = 0;
};
