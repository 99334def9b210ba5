// The members' protocol classes against the emulator playing each member:
// every method sends the command its name says, the requests the members
// build differently from M30 byte for byte (written by hand), the outputs
// that take only the first i32 of an answer, and the transfer.
#include "protocols/handheld/m28_protocol.h"
#include "protocols/handheld/m34_protocol.h"
#include "protocols/handheld/m36_protocol.h"
#include "protocols/handheld/m56_protocol.h"
#include "tests/protocols/member_golden.h"
#include "tests/protocols/member_methods.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace handheld_test;
using velox_test::hexOf;

namespace {

// Hex of n zero bytes at two characters per byte, so zeros(4) is 00000000.
std::string zeros(size_t n) { return std::string(2 * n, '0'); }
std::string text(const std::string &t) { return hexOf(t.data(), t.size()); }
// The text's bytes padded with zero bytes up to n bytes; t must be no longer than n. For example,
// field("abc", 255) is six hex characters followed by 504 zeros.
std::string field(const std::string &t, size_t n) { return text(t) + zeros(n - t.size()); }

// One request check: a label for failure output, the command id the call must send, the call
// itself (returning its success flag), and the expected request payload in hex.
struct RequestCase {
    const char *what;
    unsigned id;
    std::function<bool()> call;
    std::string data;
};

// Runs the cases in turn on one link, so they share the emulator's state. A case passes when its
// call returns true and the requests recorded for c.id after setMark are exactly one, equal to
// c.data.
template <typename P> void expectRequests(HandheldLink<P> &link, const std::vector<RequestCase> &cases)
{
    for (const RequestCase &c : cases) {
        SCOPED_TRACE(c.what);
        link.setMark();
        EXPECT_TRUE(c.call());
        EXPECT_EQ(link.received(c.id), std::vector<std::string>{c.data});
    }
}

} // namespace

TEST(MemberProtocol, EveryMethodSendsItsCommand)
{
    {
        SCOPED_TRACE("M34");
        HandheldLink<M34Protocol> link("m34", 14, {});
        // An ASSERT failure in these blocks leaves the whole test, so the later models are not
        // run. The ASSERT inside pair leaves only that lambda.
        ASSERT_TRUE(link.ok);
        using P = M34Protocol;
        auto methods = joined<P>({memberSharedMethods<P>(), memberHandsetMethods<P>(), memberAssayMethods<P>(),
                                  {HH_METHOD(savePallet, "save_pallet"),
                                   HH_METHOD(currentPalletId, "current_pallet_id"),
                                   HH_METHOD(setCurrentHole, "set_current_hole"),
                                   HH_METHOD(setAssayDepth, "set_assay_depth"),
                                   HH_METHOD(getHoleState, "get_hole_state"),
                                   HH_METHOD(getLastUnfinishedPallet, "get_last_unfinished_pallet"),
                                   HH_METHOD(getCurrentPalettlDepth, "get_current_pallet_depth"),
                                   HH_METHOD(recreateDatabase, "recreate_database"),
                                   HH_METHOD(getCurrentPalletHoleStatus, "get_current_pallet_hole")}});
        // Guards the hand-written list: 31 shared + 17 handset + 29 assay + 9 of M34's own = 86.
        EXPECT_EQ(methods.size(), 86u);
        expectEveryMethodSendsItsCommand(link, methods, member_test::m34List(), "M34_");
    }
    {
        SCOPED_TRACE("M28");
        HandheldLink<M28Protocol> link("m28", 11, {});
        ASSERT_TRUE(link.ok);
        using P = M28Protocol;
        auto methods = joined<P>({memberSharedMethods<P>(), memberHandsetMethods<P>(),
                                  {HH_METHOD(startAccumulatedSpectrum, "start_accumulated_spectrum"),
                                   HH_METHOD(getTime, "get_time"),
                                   HH_METHOD(setTime, "set_time"),
                                   HH_METHOD(getDate, "get_date"),
                                   HH_METHOD(setDate, "set_date"),
                                   HH_METHOD(storeMeasurement, "store_measurement"),
                                   HH_METHOD(identifyResults, "get_identify_results"),
                                   HH_METHOD(startCsCalibration, "start_cs_calibration"),
                                   HH_METHOD(stopCsCalibration, "stop_cs_calibration"),
                                   HH_METHOD(setStabilization, "set_stabilization"),
                                   HH_METHOD(exportData, "export_data"),
                                   HH_METHOD(storeMetadata, "store_metadata"),
                                   HH_METHOD(modifyUser, "modify_user"),
                                   HH_METHOD(setLoggedUser, "set_logged_user"),
                                   HH_METHOD(getLoggedUser, "get_logged_user"),
                                   HH_METHOD(checkMassStorage, "check_mass_storage"),
                                   HH_METHOD(formatMassStorage, "format_mass_storage"),
                                   HH_METHOD(fwListFiles, "list_file"),
                                   HH_METHOD(paramsListFiles, "list_file"),
                                   HH_METHOD(nuclibListFiles, "list_file"),
                                   HH_METHOD(uploadParamsFromFile, "upload_params_from_file"),
                                   HH_METHOD(uploadNuclibFromFile, "upload_nuclib_from_file"),
                                   HH_METHOD(removeDb, "remove_db")}});
        // 31 shared + 17 handset + 23 of M28's own = 71. The three list-file methods all send
        // list_file and differ only in the selector sent, as M28RequestsAndOutputs checks.
        EXPECT_EQ(methods.size(), 71u);
        expectEveryMethodSendsItsCommand(link, methods, member_test::m28List(), "M28_");
    }
    // A generic lambda, so the protocol class comes from the tag's type; the default-constructed
    // tag is used for nothing else.
    auto pair = [](auto tag, const char *model, int type, const std::vector<mxx_test::GoldenRow> &golden,
                   const char *prefix) {
        using P = decltype(tag);
        SCOPED_TRACE(model);
        HandheldLink<P> link(model, type, {});
        ASSERT_TRUE(link.ok);
        auto methods = joined<P>({memberSharedMethods<P>(), memberAssayMethods<P>(),
                                  {HH_METHOD(getEthernetList, "get_ethernet_list"),
                                   HH_METHOD(getExpandedStabSpect, "get_expanded_stab_spect"),
                                   HH_METHOD(setRemoteControl, "set_remote_control"),
                                   HH_METHOD(setBgStab, "set_bg_stab"),
                                   HH_METHOD(uploadEffiLookupTable, "upload_effi_lookup_table"),
                                   HH_METHOD(store1sSpect, "store_1s_spect")}});
        // 31 shared + 29 assay + 6 of their own = 66 for both models, since M56's golden list is
        // M36's under another prefix.
        EXPECT_EQ(methods.size(), 66u);
        expectEveryMethodSendsItsCommand(link, methods, golden, prefix);
    };
    pair(M36Protocol{}, "m36", 15, member_test::m36List(), "M36_");
    pair(M56Protocol{}, "m56", 21, member_test::m56List(), "M56_");
}

TEST(MemberProtocol, M34RequestsAndOutputs)
{
    HandheldLink<M34Protocol> link("m34", 14, {});
    ASSERT_TRUE(link.ok);
    const M34Protocol &p = *link.protocol;
    // Starts at -7 so that a write by any call taking status shows up.
    int status = -7;
    // Payloads are little-endian: -2 is feffffff, 1.5f is 0000c03f and -2.0f is 000000c0.
    // setCurrentHole's 12 bytes plus 28 zero bytes, and the pallet-hole query's 8 plus 32, give
    // the 40 bytes of their golden rows. saveCalibSpect's 2 + 16 + 4 bytes give 22. saveCalibLog's
    // result is negated, so that case passes when the call returns false or 0.
    expectRequests(link, {
        {"startAccumulatedSpectrum(5) sends the value", 8307, [&] { return p.startAccumulatedSpectrum(5); },
         "05000000"},
        {"setGpsPower(1): i32 and four zero bytes", 8205, [&] { return p.setGpsPower(1); }, "0100000000000000"},
        {"recordSurvey in 8 bytes", 8311, [&] { return p.recordSurvey(-2); }, "feffffff00000000"},
        {"confirmAlarms in 8 bytes", 8215, [&] { return p.confirmAlarms(3); }, "0300000000000000"},
        {"setEventFilter(3): exactly 4 bytes", 8016, [&] { return p.setEventFilter(3); }, "03000000"},
        {"setCurrentHole(2, 5, 1.5)", 8545, [&] { return p.setCurrentHole(2, 5, 1.5f); },
         "02000000" "05000000" "0000c03f" + zeros(28)},
        {"setAssayDepth(-2)", 8546, [&] { return p.setAssayDepth(-2.0f); }, "000000c0"},
        {"saveCalibSpect: u16, the name, then zeros to 22 bytes", 8350,
         [&] { return p.saveCalibSpect("abc", 7, status); }, "0700" "616263" + zeros(13) + zeros(4)},
        {"startAssay(9) sends the value", 8309, [&] { return p.startAssay(9); }, "09000000"},
        {"setPassphrase in 255 bytes", 8429, [&] { return p.setPassphrase("abc"); }, field("abc", 255)},
        {"the pallet-hole query", 8554, [&] { return p.getCurrentPalletHoleStatus(4, 6, &status); },
         "04000000" "06000000" + zeros(32)},
        {"saveCalibLog as M30's: the name at 24", 8320, [&] { return !p.saveCalibLog(6, "log"); },
         zeros(4) + "ffffffff" "06000000" + zeros(12) + field("log", 256)},
    });
    // The hole status is the answer's i32 at 12 (the emulator: first * 10 + second).
    EXPECT_TRUE(p.getCurrentPalletHoleStatus(4, 6, &status));
    EXPECT_EQ(status, 46);
    // Read back: the first i32 of the 8-byte GPS-power answer.
    int on = -7;
    EXPECT_TRUE(p.setGpsPower(4));
    EXPECT_TRUE(p.getGpsPower(on));
    EXPECT_EQ(on, 4);
    float depth = 0.0f;
    EXPECT_TRUE(p.setAssayDepth(2.5f));
    // The float set by setAssayDepth is read back through a pointer output, so the same 2.5f must
    // arrive.
    EXPECT_TRUE(p.getCurrentPalettlDepth(&depth));
    EXPECT_FLOAT_EQ(depth, 2.5f);
}

// The ints read from answers after a failed command: left as they were where
// the answer is the caller's own int (M34, M28), 0 where M30's 8-byte event
// filter is read (M36) and where the pallet-hole query kept its request.
TEST(MemberProtocol, OutputsAfterAFailedCommand)
{
    // Each --fault pair names one failing command: 8015 get_event_filter, 8204 get_gps_power, 8330
    // start_record_audio and 8554 get_current_pallet_hole. The same list serves all three links,
    // and each link calls only commands its model has.
    const std::vector<std::string> faults = {"--fault", "error:8015:1", "--fault", "error:8204:1", "--fault",
                                             "error:8330:1", "--fault", "error:8554:1"};
    {
        HandheldLink<M34Protocol> link("m34", 14, faults);
        ASSERT_TRUE(link.ok);
        int filter = 7, on = 7, slot = 7, hole = 7;
        EXPECT_FALSE(link.protocol->getEventFilter(filter));
        EXPECT_FALSE(link.protocol->getGpsPower(on));
        EXPECT_FALSE(link.protocol->startRecordAudio(slot));
        EXPECT_FALSE(link.protocol->getCurrentPalletHoleStatus(1, 2, &hole));
        EXPECT_EQ(std::vector<int>({filter, on, slot, hole}), std::vector<int>({7, 7, 7, 0}));
    }
    {
        HandheldLink<M28Protocol> link("m28", 11, faults);
        ASSERT_TRUE(link.ok);
        int filter = 7, on = 7;
        EXPECT_FALSE(link.protocol->getEventFilter(filter));
        EXPECT_FALSE(link.protocol->getGpsPower(on));
        EXPECT_EQ(filter, 7);
        EXPECT_EQ(on, 7);
    }
    {
        HandheldLink<M36Protocol> link("m36", 15, faults);
        ASSERT_TRUE(link.ok);
        int filter = 7;
        EXPECT_FALSE(link.protocol->getEventFilter(filter));
        EXPECT_EQ(filter, 0);
    }
}

TEST(MemberProtocol, M28RequestsAndOutputs)
{
    HandheldLink<M28Protocol> link("m28", 11, {});
    ASSERT_TRUE(link.ok);
    const M28Protocol &p = *link.protocol;
    int answer = -7;
    auto files = std::make_unique<M28_list_files>();
    // z40 and z45 show how long strings are cut. The 140-byte IPv4 request holds only the first 20
    // of z40's characters, at byte 100, followed by 20 zero bytes. The 232-byte IPv6 request keeps
    // all 45 characters of z45, at byte 80.
    const std::string z40(40, 'z'), z45(45, 'z');
    // 600 is 0x258, sent as the u32 58020000, then 3 as the u16 0300: the 6 bytes of M28's 8307
    // row. The three list calls share 8480 and differ only in the 4-byte selector 0, 1 or 2.
    // uploadNuclibFromFile gets 70 characters and sends only the first 64.
    expectRequests(link, {
        {"startAccumulatedSpectrum(3, 600): u32 600, u16 3", 8307,
         [&] { return p.startAccumulatedSpectrum(3, 600); }, "580200000300"},
        {"fwListFiles selects 0", 8480, [&] { return p.fwListFiles(files.get()); }, "00000000"},
        {"paramsListFiles selects 1", 8480, [&] { return p.paramsListFiles(files.get()); }, "01000000"},
        {"nuclibListFiles selects 2", 8480, [&] { return p.nuclibListFiles(files.get()); }, "02000000"},
        {"uploadParamsFromFile names the file in 64 bytes", 8485,
         [&] { return p.uploadParamsFromFile("p.txt", &answer); }, field("p.txt", 64)},
        {"uploadNuclibFromFile cuts a long name at 64 bytes", 8486,
         [&] { return p.uploadNuclibFromFile(QString(70, 'n'), &answer); }, text(std::string(64, 'n'))},
        {"setIpv4 with a 40-character fourth string", 8435,
         [&] { return p.setIpv4("", "", "", QString::fromStdString(z40), ""); },
         zeros(100) + text(std::string(20, 'z')) + zeros(20)},
        {"setIpv6 with a 45-character third string", 8436,
         [&] { return p.setIpv6("", "", QString::fromStdString(z45), "", ""); }, zeros(80) + text(z45) + zeros(107)},
        {"setEventFilter: 4 bytes", 8016, [&] { return p.setEventFilter(3); }, "03000000"},
        {"setGpsPower in 8 bytes", 8205, [&] { return p.setGpsPower(1); }, "0100000000000000"},
        {"storeMeasurement", 8310, [&] { return p.storeMeasurement(7); }, "07000000"},
        {"setStabilization", 8350, [&] { return p.setStabilization(1); }, "01000000"},
        {"exportData", 8450, [&] { return p.exportData(-1); }, "ffffffff"},
        {"setLoggedUser", 8465, [&] { return p.setLoggedUser(3); }, "03000000"},
        {"setPassphrase in 255 bytes", 8429, [&] { return p.setPassphrase("pw"); }, field("pw", 255)},
    });
    int user = -7;
    // Reads back, through the pointer output, the 3 that setLoggedUser sent in the cases above.
    EXPECT_TRUE(p.getLoggedUser(&user));
    EXPECT_EQ(user, 3);

    // -1 takes the parameter block's first u16, read with 8201 first.
    auto params = std::make_unique<M28_params>();
    // Zeroed so the block's first u16 is exactly 120 (bytes[1] is 0). 120 is 0x78, hence the
    // 78000000 expected for 8307 below.
    std::memset(params.get(), 0, sizeof *params);
    params->bytes[0] = 120;
    ASSERT_TRUE(p.setParams(*params));
    link.setMark();
    EXPECT_TRUE(p.startAccumulatedSpectrum(3, -1));
    EXPECT_EQ(link.received(8201).size(), 1u);
    EXPECT_EQ(link.received(8307), std::vector<std::string>{"780000000300"});

    // Time and date: one record layout, two commands each way.
    auto dt = std::make_unique<M28_date_time>();
    // Distinct non-zero bytes 1, 2, 3 and on, so the read-back can match only if the answer
    // carries what setDate stored.
    for (size_t i = 0; i < sizeof dt->bytes; ++i)
        dt->bytes[i] = uint8_t(i + 1);
    auto back = std::make_unique<M28_date_time>();
    // Zeroed so that the comparison shows getDate really wrote the record.
    std::memset(back.get(), 0, sizeof *back);
    EXPECT_TRUE(p.setDate(*dt));
    EXPECT_TRUE(p.getDate(*back));
    EXPECT_EQ(hexOf(back->bytes, 24), hexOf(dt->bytes, 24));
    link.setMark();
    // getTime uses the same record type, but it must send 8002 rather than getDate's 8012.
    EXPECT_TRUE(p.getTime(*back));
    EXPECT_EQ(link.received(8002).size(), 1u);
}

namespace {

// Shared by M36 and M56, which differ here only in class, calibration-spectrum type, model name
// and type. One link serves all the cases, in order.
template <typename P, typename CalibSpectrum> void expectPairRequests(const char *model, int type)
{
    SCOPED_TRACE(model);
    HandheldLink<P> link(model, type, {});
    ASSERT_TRUE(link.ok);
    const P &p = *link.protocol;
    int status = -7;
    auto spectrum = std::make_unique<CalibSpectrum>();
    const std::string long300(300, 'q');
    // 65537 is 0x10001, so the u16 keeps 1, and 2 + 64 bytes make the 66 of the 8570 row.
    // saveCalibLog puts 28 bytes (4 zero, ffffffff, 2, 16 zero) before its 256-byte name, 284 in
    // all as in the 8320 row, and a 300-character name keeps only its first 256. 0x10007 likewise
    // sends 0700. The calibration-spectrum name field is 16 bytes, so a 19-character name loses
    // its last 3.
    expectRequests(link, {
        {"store1sSpect(65537): u16 1 and 64 zero bytes", 8570, [&] { return p.store1sSpect(65537); },
         "0100" + zeros(64)},
        {"saveCalibLog: 284 bytes, the name at 28", 8320, [&] { return !p.saveCalibLog(2, "cal"); },
         "00000000" "ffffffff" "02000000" + zeros(16) + field("cal", 256)},
        {"saveCalibLog with a 300-byte name: its first 256 bytes", 8320,
         [&] { return !p.saveCalibLog(2, QString::fromStdString(long300)); },
         "00000000" "ffffffff" "02000000" + zeros(16) + text(std::string(256, 'q'))},
        {"saveCalibSpect: u16, the name, bytes 18 to 21 zero", 8350,
         [&] { return p.saveCalibSpect("abc", 0x10007, status); }, "0700" + field("abc", 16) + zeros(4)},
        {"saveCalibSpect cuts the name at 16 bytes", 8350,
         [&] { return p.saveCalibSpect("0123456789abcdefXYZ", 1, status); },
         "0100" + text("0123456789abcdef") + zeros(4)},
        {"downloadCalibSpect(name, 7, 9): 7 at 0, the name, 0 at 18, 9 at 20", 8353,
         [&] { return p.downloadCalibSpect("abc", 7, 9, *spectrum, status); },
         "0700" + field("abc", 16) + "0000" "0900"},
        {"startAssay(9) sends the value", 8309, [&] { return p.startAssay(9); }, "09000000"},
        {"setEventFilter as M30's: 8 bytes", 8016, [&] { return p.setEventFilter(5); }, "05000000" + zeros(4)},
        {"recordSurvey as M30's: 4 bytes", 8311, [&] { return p.recordSurvey(2); }, "02000000"},
        {"setPassphrase in 255 bytes", 8429, [&] { return p.setPassphrase("abc"); }, field("abc", 255)},
    });
    // status ends at 0, not at its starting -7, so the last call that takes it wrote 0.
    EXPECT_EQ(status, 0);
}

} // namespace

TEST(MemberProtocol, M36AndM56Requests)
{
    expectPairRequests<M36Protocol, M36_calib_spectrum>("m36", 15);
    expectPairRequests<M56Protocol, M56_calib_spectrum>("m56", 21);
}

// The class's transfer is its model's (the rules are the command set's and
// tested there): total kept when prepare fails, an empty first chunk true.
TEST(MemberProtocol, TransmitBufferDownload)
{
    // Each case gives the model, the emulator arguments that shape the transfer, and the expected
    // result, total and first output.
    const struct Case {
        const char *what;
        const char *model;
        std::vector<std::string> args;
        bool result;
        int total, out1;
    } cases[] = {
        {"M34 prepare refused", "m34", {"--fault", "refuse:8411:1"}, false, 42, 0},
        {"M28 non-zero prepare word", "m28", {"--prepare-word", "5"}, false, 42, 0},
        {"M36 first chunk empty", "m36", {"--tx-bytes", "0"}, true, 0, 6},
        {"M56 three chunks", "m56", {}, true, 20000, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Filled with 0xcc so that any byte the download did not write keeps that value.
        std::vector<char> buffer(30000, char(0xcc));
        // total starts at 42 so that a failed prepare can be seen to leave it unchanged.
        int out1 = -1, out2 = -1, out3 = -1, total = 42;
        // A generic lambda picks the class from the tag's type. EXPECT rather than ASSERT lets it
        // return a bool, and the && keeps a link that failed from being used.
        auto run = [&](auto tag, int type) {
            using P = decltype(tag);
            HandheldLink<P> link(c.model, type, c.args);
            EXPECT_TRUE(link.ok);
            return link.ok && link.protocol->txBuffDownload(5, 7, 1, 2, 3, 4, &out1, &out2, &out3, buffer.data(),
                                                            &total, int(buffer.size()));
        };
        const std::string m = c.model;
        // Any model other than m34, m28 or m36 runs as M56 with type 21.
        const bool ok = m == "m34"   ? run(M34Protocol{}, 14)
                        : m == "m28" ? run(M28Protocol{}, 11)
                        : m == "m36" ? run(M36Protocol{}, 15)
                                     : run(M56Protocol{}, 21);
        EXPECT_EQ(ok, c.result);
        EXPECT_EQ(total, c.total);
        EXPECT_EQ(out1, c.out1);
        // The byte at index total, just past what was downloaded, must still be 0xcc. That is
        // buffer[42] for a failed prepare, buffer[0] for M36's empty first chunk and buffer[20000]
        // for M56.
        EXPECT_EQ(buffer[size_t(c.total)], char(0xcc));
    }
}
