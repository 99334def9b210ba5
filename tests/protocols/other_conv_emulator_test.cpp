// The command sets of M15, M16, M18, M38, M58 and the text channel against
// the emulator's personalities over TCP: requests as the wire carries them,
// readings converted on the host, the multi-command writes and transfers,
// cut short where a piece is refused.
#include "comm/comm.h"
#include "mxx/mxx_comm.h"
#include "mxx/mxx_ident.h"
#include "protocols/handheld/handheld_tx.h"
#include "protocols/meters/m15_comm.h"
#include "protocols/meters/m16_comm.h"
#include "protocols/meters/m18_comm.h"
#include "protocols/meters/m38_comm.h"
#include "protocols/meters/m58_comm.h"
#include "protocols/meters/mch_comm.h"
#include "tests/protocols/model_link.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using velox_test::hexOf;

namespace {

// Identifies the peer with MXX_test_letter, using type 254 and the letter 'H'.
int anyLetter(int id, const MXX_frame *frame, int *type, int) { return MXX_test_letter(id, frame, type, 254, 'H', 0); }
// Probes the serial models by sending command 8007 with no payload.
int serialProbe(int id, int) { return MXX_send_cmd(id, 8007, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, 100, 0); }
int m15Probe(int id, int) { return M15_probe(id); }
int m16Probe(int id, int) { return M16_probe(id); }

// Holds the probe, the identification test and the device type the link expects for one emulator
// personality.
struct Model {
    const char *name;
    MXX_probe_fn probe;
    MXX_test_fn test;
    int type;
};

const Model kModels[] = {
    {"m15", m15Probe, M15_test_probe, 1},         {"m16", m16Probe, M16_test_probe, 2},
    {"m18", serialProbe, M18_test_probe, 4},     {"m38", serialProbe, M38_test_probe, 16},
    {"m58", serialProbe, M58_test_probe, 20},    {"mch", serialProbe, anyLetter, 254},
};

// An unknown name falls back to the first entry, m15, instead of failing.
const Model &modelNamed(const char *name)
{
    for (const Model &x : kModels)
        if (std::strcmp(x.name, name) == 0)
            return x;
    return kModels[0];
}

// An identified connection to the emulator playing a model; measuring, one
// tick every 20 ms.
struct Link : velox_test::ModelLink {
    // A measuring link also gets the cadence arguments. Only one branch of the conditional runs,
    // so args is moved once.
    Link(const char *model, std::vector<std::string> args, bool measuring = false)
        : ModelLink(model, modelNamed(model).probe, modelNamed(model).test, modelNamed(model).type,
                    measuring ? withCadence(std::move(args)) : std::move(args), measuring)
    {
    }
    // Static, so it can be called in the base initialiser before the object exists.
    static std::vector<std::string> withCadence(std::vector<std::string> args)
    {
        args.insert(args.end(), {"--cadence-ms", "20"});
        return args;
    }
};

std::string hexBytes(const std::vector<unsigned char> &b) { return hexOf(b.data(), b.size()); }

} // namespace

TEST(MetersEmulator, M16ReadingsAreConvertedOnTheHost)
{
    Link link("m16", {});
    ASSERT_TRUE(link.ok);
    uint16_t raw = 0;
    float value = -1;
    // The raw reading of 1000 is converted on the host to 969.6.
    ASSERT_EQ(M16_Get_High_Voltage(link.id, &raw, &value, 1), 0);
    EXPECT_EQ(raw, 1000);
    EXPECT_FLOAT_EQ(value, 969.6f);
    ASSERT_EQ(M16_Get_LLDiscr(link.id, &raw, &value, 1), 0);
    EXPECT_EQ(raw, 1024);
    EXPECT_FLOAT_EQ(value, 607.5f);
    ASSERT_EQ(M16_Get_Offset_ADC0(link.id, 0, &raw, &value, 1), 0); // 8192 steps above 0
    EXPECT_FLOAT_EQ(value, -75.9375f);
    int32_t gain_raw = 0;
    ASSERT_EQ(M16_Get_Gain_ADC0(link.id, 0, &gain_raw, &value, 1), 0);
    // 131072 is 2 * 65536, and it reads back as a gain of 2.0.
    EXPECT_EQ(gain_raw, 131072);
    EXPECT_FLOAT_EQ(value, 2.0f);
    float a = -1, b = -1, c = -1;
    ASSERT_EQ(M16_Get_3_Voltage(link.id, &a, &b, &c, 1), 0);
    EXPECT_FLOAT_EQ(a, 2008.26446f);
    EXPECT_FLOAT_EQ(b, 4.86f);
    EXPECT_FLOAT_EQ(c, 2.43f);
    ASSERT_EQ(M16_Get_Temperature(link.id, &value, 1), 0);
    EXPECT_FLOAT_EQ(value, 25.3f);
    char version[8];
    ASSERT_EQ(M16_Get_SW_Version(link.id, version, 1), 0);
    // Eight bytes are taken with an explicit length, because the version has no terminator.
    EXPECT_EQ(std::string(version, 8), "M16V1.07"); // eight bytes, no terminator
}

TEST(MetersEmulator, FailedReadingsLeaveDefinedOutputs)
{
    // Three requests are made to answer with one error each.
    Link link("m16", {"--fault", "error:1018:1", "--fault", "error:1017:1", "--fault", "error:1010:1"});
    ASSERT_TRUE(link.ok);
    float a = -1, b = -1, c = -1;
    // A failed triple reading zeroes all three outputs.
    EXPECT_EQ(M16_Get_3_Voltage(link.id, &a, &b, &c, 1), 1);
    EXPECT_EQ(a, 0.0f);
    EXPECT_EQ(b, 0.0f);
    EXPECT_EQ(c, 0.0f);
    float t = -1;
    EXPECT_EQ(M16_Get_Temperature(link.id, &t, 1), 1);
    EXPECT_EQ(t, 0.0f);
    uint16_t raw = 7;
    float volts = -1;
    // The failed high-voltage reading leaves both outputs as they were, unlike the readings above.
    EXPECT_EQ(M16_Get_High_Voltage(link.id, &raw, &volts, 1), 1);
    EXPECT_EQ(raw, 7);
    EXPECT_EQ(volts, -1.0f);
}

TEST(MetersEmulator, M16ParameterWriteTakesTwoCommands)
{
    Link link("m16", {});
    ASSERT_TRUE(link.ok);
    M16_param_all block;
    // Bytes 1..128, so each byte's place shows in the wire data.
    for (int i = 0; i < 128; ++i)
        block.bytes[i] = uint8_t(i + 1);
    link.setMark();
    ASSERT_EQ(M16_Set_Param(link.id, &block, 1), 0);
    std::vector<unsigned char> first(128), second(128, 0);
    for (int i = 0; i < 128; ++i)
        first[size_t(i)] = uint8_t(i + 1);
    // The second command carries bytes 64..127 of the block (values 65..128) followed by 64 zeros.
    // The first command carries the whole block.
    for (int i = 0; i < 64; ++i)
        second[size_t(i)] = uint8_t(65 + i); // bytes 64..127, then zeros
    EXPECT_EQ(link.received(1021), std::vector<std::string>{hexBytes(first)});
    EXPECT_EQ(link.received(1022), std::vector<std::string>{hexBytes(second)});
    M16_param_all back;
    // Reading back returns the block unchanged.
    ASSERT_EQ(M16_Get_Param(link.id, &back, 1), 0);
    EXPECT_EQ(std::memcmp(back.bytes, block.bytes, 128), 0);
}

TEST(MetersEmulator, M16ParameterWriteStopsWhenTheFirstCommandFails)
{
    // The first 1021 is refused.
    Link link("m16", {"--fault", "refuse:1021:1"});
    ASSERT_TRUE(link.ok);
    M16_param_all block{};
    link.setMark();
    EXPECT_EQ(M16_Set_Param(link.id, &block, 1), 1);
    // Only the first command went out, and 1022 was not sent.
    EXPECT_EQ(link.received(1021).size(), 1u);
    // A null block is rejected before anything is sent.
    EXPECT_EQ(M16_Set_Param(link.id, nullptr, 1), MXX_E_REQUEST);
    M16_param_all back;
    EXPECT_EQ(M16_Get_Param(link.id, &back, 1), 0); // the link still answers
    EXPECT_TRUE(link.emu->received(1022, link.mark).empty());
}

TEST(MetersEmulator, M16RequestsOnTheWire)
{
    Link link("m16", {});
    ASSERT_TRUE(link.ok);
    // Values wrap at 256, so the table is 0..255 twice.
    std::vector<unsigned char> lut(512);
    for (size_t i = 0; i < lut.size(); ++i)
        lut[i] = uint8_t(i);
    const uint16_t lld = 0x0102;
    uint16_t sum = 0;
    uint8_t usb = 0;
    int got = -1;
    const unsigned char usb_data[] = {9, 8, 7};
    link.setMark();
    ASSERT_EQ(M16_Set_LUT(link.id, 0x0304, lut.data(), &sum, 1), 0);
    // Each half sums to 32640 (0x7f80), and twice that is 65280 = 0xff00.
    EXPECT_EQ(sum, 0xff00); // 0 + 1 + ... + 255, twice
    // A null table is sent as 512 zero bytes, and its sum is 0.
    ASSERT_EQ(M16_Set_LUT(link.id, 5, nullptr, &sum, 1), 0);
    EXPECT_EQ(sum, 0);
    ASSERT_EQ(M16_Set_LLDiscr(link.id, &lld, 1), 0);
    ASSERT_EQ(M16_Test_USB(link.id, usb_data, 3, &usb, &got, 1), 0);
    EXPECT_EQ(usb, 3);
    EXPECT_EQ(got, 1);
    const auto luts = link.received(1027, 2);
    ASSERT_EQ(luts.size(), 2u);
    // Index 0x0304 goes first as "0403", followed by the 512 bytes.
    EXPECT_EQ(luts[0], "0403" + hexBytes(lut));
    EXPECT_EQ(luts[1], "0500" + std::string(1024, '0'));
    EXPECT_EQ(link.received(1009), std::vector<std::string>{"0201"});
    EXPECT_EQ(link.received(1002), std::vector<std::string>{"090807"});
}

TEST(MetersEmulator, M15Commands)
{
    Link link("m15", {});
    ASSERT_TRUE(link.ok);
    float t = -1;
    ASSERT_EQ(M15_Get_Temperature(link.id, &t, 1), 0);
    EXPECT_FLOAT_EQ(t, 25.3f);
    int16_t v[4] = {9, 9, 9, 9};
    // The null third output is skipped, so v[2] keeps its 9.
    ASSERT_EQ(M15_Get_4_Voltage(link.id, &v[0], &v[1], nullptr, &v[3], 1), 0);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], -2);
    EXPECT_EQ(v[2], 9);
    EXPECT_EQ(v[3], -32768);
    int16_t hv = 0;
    ASSERT_EQ(M15_Get_High_Voltage(link.id, &hv, 1), 0);
    EXPECT_EQ(hv, 1000);
    const unsigned char press[] = {1, 2, 3};
    unsigned char resp[8] = {};
    int resp_len = 2; // room for two of the three bytes coming back
    ASSERT_EQ(M15_Button_Test(link.id, press, 3, resp, &resp_len, 1), 0);
    // A reply longer than the room given sets the length to 0.
    EXPECT_EQ(resp_len, 0); // a longer answer is not taken
    resp_len = 8;
    ASSERT_EQ(M15_Button_Test(link.id, press, 3, resp, &resp_len, 1), 0);
    EXPECT_EQ(resp_len, 3);
    EXPECT_EQ(hexOf(resp, 3), "030201");
    link.setMark();
    ASSERT_EQ(M15_Start_Meas(link.id, 0x0102, 1, 1), 0);
    ASSERT_EQ(M15_Set_Backlight(link.id, -1, 1), 0);
    // 0x0102 and 1 each go as 16 bits, low byte first.
    EXPECT_EQ(link.received(1019), std::vector<std::string>{"02010100"});
    // -1 goes as the single byte 0xff.
    EXPECT_EQ(link.received(1110), std::vector<std::string>{"ff"});
    M15_param p;
    std::memset(p.bytes, 0x5a, sizeof p.bytes);
    ASSERT_EQ(M15_Set_Param(link.id, &p, 1), 0);
    M15_param back;
    ASSERT_EQ(M15_Get_Param(link.id, &back, 1), 0);
    EXPECT_EQ(std::memcmp(back.bytes, p.bytes, sizeof p.bytes), 0);
}

TEST(LogInstrumentEmulator, M18ArgumentOrdersAndVariants)
{
    Link link("m18", {});
    ASSERT_TRUE(link.ok);
    auto stab = std::make_unique<M18_stab_log_entry>();
    auto spect = std::make_unique<M18_spect_log_entry>();
    auto ident = std::make_unique<M18_ident_log_entry>();
    link.setMark();
    // Each call sends three 32-bit numbers, low byte first. The id and the argument order differ
    // per call, as the received lists show.
    ASSERT_EQ(M18_Get_Stab_Log_Entry(link.id, 1, 2, 3, stab.get(), 1), 0);
    ASSERT_EQ(M18_Get_Spect_Log_Entry(link.id, 1, 2, 3, spect.get(), 1), 0);
    // a, c, b on the wire; c 0 fills the identification record only.
    std::memset(spect.get(), 0x77, sizeof *spect);
    ASSERT_EQ(M18_Get_Ident_Log_Entry(link.id, 1, 2, 0, ident.get(), spect.get(), 1), 0);
    EXPECT_EQ(spect->bytes[0], 0x77);
    EXPECT_NE(ident->bytes[1], 0);
    std::memset(ident.get(), 0x66, sizeof *ident);
    // A nonzero c fills the spectrum record and leaves the identification record untouched.
    ASSERT_EQ(M18_Get_Ident_Log_Entry(link.id, 1, 2, 5, ident.get(), spect.get(), 1), 0);
    EXPECT_EQ(ident->bytes[0], 0x66);
    EXPECT_NE(spect->bytes[1], 0x77);
    EXPECT_EQ(link.received(8010), std::vector<std::string>{"010000000300000002000000"});
    EXPECT_EQ(link.received(8018), std::vector<std::string>{"020000000100000003000000"});
    EXPECT_EQ(link.received(8024, 2), (std::vector<std::string>{"010000000000000002000000",
                                                                "010000000500000002000000"}));
    int x = 0, y = 0;
    ASSERT_EQ(M18_Get_Spect_Log_Num_Entries(link.id, 4, &x, &y, 1), 0);
    EXPECT_EQ(x, 17);
    EXPECT_EQ(y, -1);
    // The index goes as 32 bits.
    EXPECT_EQ(link.received(8017), std::vector<std::string>{"04000000"});
}

TEST(LogInstrumentEmulator, M18LibraryAndMemory)
{
    Link link("m18", {});
    ASSERT_TRUE(link.ok);
    std::vector<unsigned char> data(65, 0xab);
    link.setMark();
    // A 65-byte write is refused with -1 before anything is sent.
    EXPECT_EQ(M18_Write_Nuc_Lib(link.id, 3, 65, data.data(), 1), -1);
    ASSERT_EQ(M18_Write_Nuc_Lib(link.id, 3, 64, data.data(), 1), 0);
    const auto rx = link.received(8029);
    ASSERT_EQ(rx.size(), 1u); // the 65-byte write was not sent
    // Index 3 goes as "0300" and length 64 (0x40) as "4000", both 16 bits low byte first, followed
    // by the 64 bytes.
    EXPECT_EQ(rx[0], "03004000" + hexOf(data.data(), 64)); // index, length, the bytes
    unsigned char lib[100] = {};
    ASSERT_EQ(M18_Read_Nuc_Lib(link.id, 1, 2, lib, sizeof lib, 1), 0);
    // The read returns the 64 bytes written above. Byte 64 of the 100-byte buffer stays 0.
    EXPECT_EQ(lib[63], 0xab);
    EXPECT_EQ(lib[64], 0);
    EXPECT_EQ(link.received(8030), std::vector<std::string>{"01000200"});
    int used = 0;
    std::vector<unsigned char> map(2045, 0);
    // A capacity of 2045 is refused with -1, while 2044 is accepted.
    EXPECT_EQ(M18_Memory_Usage(link.id, &used, map.data(), 2045, 1), -1);
    ASSERT_EQ(M18_Memory_Usage(link.id, &used, map.data(), 2044, 1), 0);
    EXPECT_EQ(used, -10);
    EXPECT_EQ(map[0], uint8_t(4 * 11 + 16)); // reply byte 4
    EXPECT_EQ(link.received(8016).size(), 1u); // not the position request's id
}

TEST(ProbeEmulator, M38CoefficientTableInFortyTwoPieces)
{
    Link link("m38", {});
    ASSERT_TRUE(link.ok);
    std::vector<uint8_t> table(M38_COEFFS_SIZE);
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = uint8_t(i * 3 + 1);
    link.setMark();
    // 42 pieces are written: 41 of 256 bytes and a last one of 240, which is 10736 bytes in all.
    ASSERT_EQ(M38_coeffs_write(link.id, table.data(), 1), 0);
    const auto writes = link.received(8110, 42);
    ASSERT_EQ(writes.size(), 42u);
    // Each piece starts with its index and length, 16 bits each, low byte first. For piece 0 that
    // is 0 then 0x0100.
    EXPECT_EQ(writes[0].substr(0, 8), "00000001"); // piece 0, 256 bytes
    EXPECT_EQ(writes[41].substr(0, 8), "2900f000"); // piece 41, 240 bytes
    EXPECT_EQ(writes[41].size(), size_t(2 * (4 + 240)));
    std::vector<uint8_t> back(M38_COEFFS_SIZE, 0);
    ASSERT_EQ(M38_coeffs_read(link.id, back.data(), 1), 0);
    EXPECT_EQ(back, table);
    const auto reads = link.received(8111, 42);
    ASSERT_EQ(reads.size(), 42u);
    // A read request carries only the piece's index and length.
    EXPECT_EQ(reads[41], "2900f000");
}

TEST(ProbeEmulator, M38TransfersCutShortAtARefusedPiece)
{
    // The emulator refuses piece 5.
    Link link("m38", {"--fail-piece", "5"});
    ASSERT_TRUE(link.ok);
    std::vector<uint8_t> table(M38_COEFFS_SIZE, 0x42);
    link.setMark();
    EXPECT_EQ(M38_coeffs_write(link.id, table.data(), 1), M38_E_PIECE);
    // Pieces 0 to 5 were sent. The refusal stops the write with M38_E_PIECE.
    EXPECT_EQ(link.received(8110, 6).size(), 6u); // pieces 0..5, nothing after the refusal
    std::vector<uint8_t> back(M38_COEFFS_SIZE, 0);
    EXPECT_EQ(M38_coeffs_read(link.id, back.data(), 1), M38_E_PIECE);
    EXPECT_EQ(link.received(8111, 6).size(), 6u);
    // Pieces 0 to 4 (bytes 0..1279) were filled, and piece 5 and later were not.
    EXPECT_EQ(back[5 * 256 - 1], 0x42); // pieces before the refusal arrived
    EXPECT_EQ(back[5 * 256], 0);
    // A null table is rejected before anything is sent.
    EXPECT_EQ(M38_coeffs_write(link.id, nullptr, 1), MXX_E_REQUEST);
}

TEST(ProbeEmulator, M38FlashPagesAndValues)
{
    Link link("m38", {});
    ASSERT_TRUE(link.ok);
    std::vector<unsigned char> page(257, 0x11);
    link.setMark();
    // A page longer than 256 bytes is refused with M38_E_LENGTH.
    EXPECT_EQ(M38_FPGA_flash_write(link.id, page.data(), 0x10, 257, 1), M38_E_LENGTH);
    ASSERT_EQ(M38_FPGA_flash_write(link.id, page.data(), 0x10, 256, 1), 0);
    const auto writes = link.received(8109);
    ASSERT_EQ(writes.size(), 1u);
    // 260 bytes: the address 0x10 and the length 256 as 16 bits each, then the page.
    EXPECT_EQ(writes[0].size(), size_t(2 * 260));
    EXPECT_EQ(writes[0].substr(0, 8), "10000001");
    unsigned char dst[300];
    EXPECT_EQ(M38_FPGA_flash_read(link.id, dst, 0, 257, 1), M38_E_LENGTH);
    ASSERT_EQ(M38_FPGA_flash_read(link.id, dst, 0x20, 4, 1), 0);
    // The emulator's page at 0x20 reads back as these four bytes.
    EXPECT_EQ(hexOf(dst, 4), "20212223");
    EXPECT_EQ(link.received(8108), std::vector<std::string>{"20000400"});
    ASSERT_EQ(M38_FPGA_flash_erase(link.id, 7, 1), 0);
    // The erase index goes as 32 bits.
    EXPECT_EQ(link.received(8107), std::vector<std::string>{"07000000"});
    ASSERT_EQ(M38_set_hv(link.id, 812.5f, 1), 0);
    float hv = 0;
    ASSERT_EQ(M38_get_hv(link.id, &hv, 1), 0);
    EXPECT_EQ(hv, 812.5f);
    EXPECT_EQ(link.received(8014), std::vector<std::string>{"00204b44"}); // 812.5 as f32
}

namespace {

struct TransferCase {
    const char *what;
    // The emulator arguments for this case.
    std::vector<std::string> args;
    int capacity, result, total;
    // The number of 8212 chunk requests the case expects.
    size_t chunks;
    int out1;
};

} // namespace

TEST(M58Emulator, TransmitBufferTransfer)
{
    // Prepare answers a + 1, b + 2 and the buffer's size.
    const TransferCase cases[] = {
        {"three chunks and the empty one", {}, 30000, 0, 20000, 4, 6},
        {"first chunk empty", {"--tx-bytes", "0"}, 30000, 0, 0, 1, 6},
        {"more data than room", {}, 10000, HANDHELD_TX_OVERFLOW, 0, 2, 6},
        {"chunks refused", {"--fault", "refuse:8212:0"}, 30000, 1, 0, 1, 6},
        {"info refused", {"--fault", "error:8210:1"}, 30000, 1, 0, 0, 0},
    };
    for (const TransferCase &c : cases) {
        SCOPED_TRACE(c.what);
        Link link("m58", c.args);
        ASSERT_TRUE(link.ok);
        link.setMark();
        std::vector<unsigned char> buffer(size_t(c.capacity), 0xcc);
        int out1 = -1, out2 = -1, out3 = -1, total = -1;
        // With a = 5 the expected out1 is 6, from the answer a + 1.
        EXPECT_EQ(M58_tx_buff_download(link.id, 5, 7, 1, 2, 3, 4, &out1, &out2, &out3, buffer.data(), c.capacity,
                                       &total),
                  c.result);
        EXPECT_EQ(total, c.total);
        EXPECT_EQ(out1, c.out1);
        const auto gets = link.received(8212, c.chunks);
        EXPECT_EQ(gets.size(), c.chunks);
        // Only the first chunk request is compared, and every case that asks at least once sends
        // the same one.
        if (!gets.empty()) { // offset 0, the info answer's word, the selection's second number
            EXPECT_EQ(gets[0], "000000005800ed5e07000000");
        }
        // The first byte holds the data, and the byte just past total is untouched 0xcc, so
        // nothing is written beyond the data.
        if (c.result == 0 && c.total > 0) {
            EXPECT_EQ(buffer[0], 3);
            EXPECT_EQ(buffer[size_t(c.total)], 0xcc);
        }
    }
}

TEST(M58Emulator, DeleteRequestCutsItsLastNumbersTo16Bits)
{
    Link link("m58", {});
    ASSERT_TRUE(link.ok);
    M58_delete_request request;
    request.first = 1;
    request.second = 2;
    // 70000 is cut to 4464 (0x1170) when stored, and goes on the wire as "7011".
    request.third = uint16_t(70000);
    request.fourth = 3;
    link.setMark();
    ASSERT_EQ(M58_delete_record(link.id, &request, 1), 0);
    EXPECT_EQ(link.received(8220), std::vector<std::string>{"010000000200000070110300"});
}

namespace {

// Guards g_events between the hook that records events and the test's reads.
std::mutex g_lock;
std::vector<std::pair<unsigned, std::string>> g_events; // (frame id, data hex)

// Records each event's frame id and its data as hex, then returns 0.
int recordEvent(int, MXX_connection *, const MXX_frame *f, void *)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_events.push_back({MXX_frame_id(f), hexOf(MXX_frame_data(f), size_t(MXX_frame_data_size(f)))});
    return 0;
}

// Copies the matching entries under the lock, so the caller can read them without holding it.
std::vector<std::string> eventsOf(unsigned id)
{
    std::lock_guard<std::mutex> lock(g_lock);
    std::vector<std::string> out;
    for (const auto &e : g_events)
        if (e.first == id)
            out.push_back(e.second);
    return out;
}

} // namespace

TEST(TextChannelEmulator, MessagesGoAsTheirLengthAndText)
{
    {
        std::lock_guard<std::mutex> lock(g_lock);
        // Cleared first, so events from an earlier test cannot satisfy the wait below.
        g_events.clear();
    }
    Link link("mch", {}, true);
    ASSERT_TRUE(link.ok);
    // The hook is set before sending, so the echo is recorded.
    MXX_hook_async_event(link.id, MCH_FRAME_ID, recordEvent);
    auto message = std::make_unique<MCH_message>();
    std::memset(message.get(), 0, sizeof *message);
    message->length = 3;
    std::memcpy(message->text, "abc", 3);
    link.setMark();
    ASSERT_EQ(MCH_send_msg(link.id, message.get()), 0);
    EXPECT_EQ(link.received(MCH_FRAME_ID), std::vector<std::string>{"03000000616263"});
    // The whole record for -1.
    message->length = -1;
    link.setMark();
    ASSERT_EQ(MCH_send_msg(link.id, message.get()), 0);
    const auto whole = link.received(MCH_FRAME_ID);
    ASSERT_EQ(whole.size(), 1u);
    // A length of -1 sends the full 4096-byte record.
    EXPECT_EQ(whole[0].size(), size_t(2 * 4096));
    // The peer's messages arrive as events on the same id: "echo: abc".
    ASSERT_TRUE(velox_test::waitFor([] { return !eventsOf(MCH_FRAME_ID).empty(); }));
    // The echo's nine letters come after their length, which is 9, or "09000000".
    EXPECT_EQ(eventsOf(MCH_FRAME_ID)[0], "09000000" + hexOf(reinterpret_cast<const unsigned char *>("echo: abc"), 9));
    // A null message is rejected before anything is sent.
    EXPECT_EQ(MCH_send_msg(link.id, nullptr), MXX_E_REQUEST);
}

TEST(OtherEmulator, EventsOfEachModelWhileMeasuring)
{
    struct Case {
        const char *model;
        // The expected data size of each event id. The hex text is twice as long.
        std::vector<std::pair<unsigned, size_t>> events; // id, data bytes
    } cases[] = {
        {"m15", {{2020, 552}, {2030, 8}}},
        {"m16", {{2020, 22 + 32}, {2031, 4}}},
        {"m38", {{9000, 3556}, {9001, 16}}},
        {"m58", {{10001, 1132}, {10005, 18960}, {10002, 3792}, {10009, 1383}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        {
            std::lock_guard<std::mutex> lock(g_lock);
            // Cleared for each model, so an earlier model's events cannot satisfy this model's
            // waits.
            g_events.clear();
        }
        Link link(c.model, {}, true);
        ASSERT_TRUE(link.ok);
        for (const auto &e : c.events)
            MXX_hook_async_event(link.id, int(e.first), recordEvent);
        for (const auto &e : c.events) {
            ASSERT_TRUE(velox_test::waitFor([&] { return !eventsOf(e.first).empty(); })) << e.first;
            EXPECT_EQ(eventsOf(e.first)[0].size(), 2 * e.second) << e.first;
        }
    }
}
