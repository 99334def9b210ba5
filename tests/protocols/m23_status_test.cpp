// The status record: the answer to 8405 and the event 9405 share id and size.
// Against an emulator that keeps sending the event, answers (marked 0xabcd in
// their first word's high half) must reach only the command, and events only
// the protocols.
#include "comm/comm.h"
#include "mxx/mxx_device.h"
#include "protocols/files/m23_comm.h"
#include "protocols/files/m23_protocol.h"
#include "tests/emulator/emulator_process.h"
#include "tests/protocols/files_link.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

class Recorder : public M23Protocol
{
public:
    bool receiveData(QVariant &data) override
    {
        M23_status_info st;
        if (!statusOf(data, st))
            return false;
        firstWords.push_back(st.word0);
        return true;
    }
    std::vector<uint32_t> firstWords;
};

bool isAnswer(uint32_t word0) { return (word0 >> 16) == 0xabcd; }

struct StatusLink {
    explicit StatusLink(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--tcp", "0", "--model", "m26"});
        emu = std::make_unique<velox_test::EmulatorProcess>(args);
        device = files_test::connectDevice(*emu);
        ok = device && device->type() == 9 && device->registerProtocol(recorder);
    }
    ~StatusLink()
    {
        device.reset();
        emu.reset();
    }
    std::unique_ptr<velox_test::EmulatorProcess> emu;
    std::unique_ptr<MXXDevice> device;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    bool ok = false;
};

} // namespace

TEST(M23Status, AnswersGoToTheCommandAndEventsToTheProtocols)
{
    StatusLink link({"--cadence-ms", "20"});
    ASSERT_TRUE(link.ok);
    ASSERT_TRUE(velox_test::waitFor([&] {
        QCoreApplication::processEvents();
        return link.recorder->firstWords.size() >= 3;
    }));
    const int conn = link.device->connId();
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
        M23_status_info st;
        std::memset(&st, 0, sizeof st);
        ASSERT_EQ(M23_get_status_info(conn, &st, 1), 0);
        answered += isAnswer(st.word0);
        EXPECT_EQ(st.word4, 88u);
        QCoreApplication::processEvents();
    }
    // Sent without waiting: the answer still comes, and is no event either.
    ASSERT_EQ(M23_get_status_info(conn, nullptr, 0), 0);
    const size_t before = link.recorder->firstWords.size();
    ASSERT_TRUE(velox_test::waitFor([&] {
        QCoreApplication::processEvents();
        return link.recorder->firstWords.size() >= before + 5;
    })) << "events stopped after the requests";
    // Answer and event share id and size: an event that comes the instant
    // before an answer is taken as it, and that answer, arriving when no
    // command waits any more, can only be an event. The same holds for the
    // request sent without waiting, whose owed answer an event can stand in
    // for. Every other answer must reach its command.
    EXPECT_GE(answered, 15);
    int answersAsEvents = 0;
    for (uint32_t w : link.recorder->firstWords)
        answersAsEvents += isAnswer(w);
    EXPECT_LE(answersAsEvents, 20 - answered + 1)
        << "answers posted as events: " << answersAsEvents << ", events taken as answers: " << 20 - answered;
}

TEST(M23Status, LongerFrameIsAnEventNotTheAnswer)
{
    // The collision puts a 9405 frame of 24 bytes (0x3c each) right before
    // the answer: too long to be the answer, an event by its first 8 bytes.
    StatusLink link({"--stopped", "--fault", "collide:8405"});
    ASSERT_TRUE(link.ok);
    M23_status_info st;
    std::memset(&st, 0, sizeof st);
    ASSERT_EQ(M23_get_status_info(link.device->connId(), &st, 1), 0);
    EXPECT_TRUE(isAnswer(st.word0));
    ASSERT_TRUE(velox_test::waitFor([&] {
        QCoreApplication::processEvents();
        return !link.recorder->firstWords.empty();
    })) << "the longer status frame was dropped";
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(link.recorder->firstWords, std::vector<uint32_t>{0x3c3c3c3cu});
}
