// velox-unit-emulator: stands in for the spectrometer unit or the radio modem
// on a TCP port of 127.0.0.1 or on a pseudo-terminal. Every command is looked
// up in the same command tables the application uses, checked against the
// request size they declare and answered with a reply of the declared size.
// It prints what it receives, one line per frame, so that tests can assert it.

#include "mxx/m17_comm.h"
#include "mxx/m40_comm.h"
#include "mxx/m41_comm.h"
#include "mxx/mxx_frame.h"
#include "protocols/handheld/m30_comm.h"
#include "tests/emulator/ctrl_personality.h"
#include "tests/emulator/m30_personality.h"
#include "protocols/handheld/m52_comm.h"
#include "tests/emulator/m52_personality.h"
#include "tests/emulator/other_personalities.h"
#include "tests/emulator/member_personality.h"
#include "tests/emulator/files_personality.h"
#include "tests/emulator/log_personality.h"
#include "tests/emulator/mca_personality.h"
#include "tests/emulator/unit_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// Printed alone to stdout by --help, and after the reason on stderr by usage(); each option named
// here has a branch in parse().
const char kUsage[] =
    "usage: velox-unit-emulator (--tcp PORT | --pty) [options]\n"
    "  --tcp PORT            listen on 127.0.0.1:PORT (0: any free port); prints \"tcp PORT\"\n"
    "  --pty                 open a pseudo-terminal; prints \"pty PATH\"\n"
    "  --model unit|modem|m30  spectrometer unit (default), radio modem or handheld M30\n"
    "  --model m52           handheld M52 (options as m30)\n"
    "  --model m34|m28|m36|m56  handheld member M34, M28, M36 or M56\n"
    "  --model m50|m51|m55|m60  the controllers M50, M51, M55 (letter K) or M60 (letter O)\n"
    "  --silent-unit U:A:N   controllers: after A frames to unit U, N frames to it go unanswered\n"
    "  --serial-letter C     first character of the serial number (default H, modem I, m30 C,\n"
    "                        m52 L, m34 E, m28 B, m36 F, m56 J, m50/m51/m55 K, m60 O)\n"
    "  --serial-number N     the number after it, 7 digits (default 1)\n"
    "  --cadence-ms N        one record every N ms (default 1000; 0: as fast as the link takes)\n"
    "  --flood               records as fast as the client reads them: no pause between records,\n"
    "                        only while the client has not taken what was sent (a benchmark's source)\n"
    "  --records N           end the stream after N records (prints \"stream done\")\n"
    "  --stopped             start with the measurement stopped (8011 starts it)\n"
    "  --logging             start with the logging flag on\n"
    "  --log-groups N        measurement groups in the internal log (default 3)\n"
    "  --log-group-size N    entries per logged group (default 3, 4 and 5 in turn)\n"
    "  --log-wrap            channel 100 of both detectors of every logged entry holds 33000\n"
    "  --log-group-ids A,B,..  the logged groups' ids in turn (one may come back after others);\n"
    "                        their number sets --log-groups\n"
    "  --log-ids-restart     every logged group counts its record ids from 1 again, as a unit\n"
    "                        that restarted\n"
    "  --seed N              seed of the simulated measurements\n"
    "  --tx-bytes N          m30: bytes in the transmit buffer (default 20000)\n"
    "  --tx-chunk N          m30: data bytes per chunk (default 8170)\n"
    "  --tx-claim N          m30: the length every chunk with data claims\n"
    "  --model m15|m16|m18|m38|m58|mch  an older meter, the log instrument, the FPGA probe, M58 or\n"
    "                        the text channel (m58 takes the --tx options)\n"
    "  --fail-piece N        m38: the coefficient piece with index N is refused\n"
    "  --prepare-word N      handheld members: the word of every transmit-buffer prepare answer\n"
    "                        (the --tx options serve the members too)\n"
    "  --model m26|m32|m48   an instrument with device files (file store and data buffer)\n"
    "  --model m20|m21       a log instrument (named files, live records)\n"
    "  --model m22|m24       an MCA instrument (m24: data buffer of --buffer-size, default 32768)\n"
    "  --buffer-size N --write-chunk N --read-chunk N   files: data buffer and chunk limits\n"
    "  --short-read N --short-write N   files: a chunk answer moves at most N bytes\n"
    "  --fail-write-chunk K  files: chunk K of every write takes nothing (m24 too)\n"
    "  --fail-read-chunk K   files: chunk K of every read delivers nothing\n"
    "  --stab-entries A:B    stabilisation logs A and B with A and B plain entries (see unit_sim.h)\n"
    "  --stab-fail L:I       entry I of stabilisation log L (0 A, 1 B) is refused\n"
    "  --log-state N         first word of the log summary (default 1; 0: logs not initialised)\n"
    "faults:\n"
    "  --split N             write every frame in pieces of N bytes\n"
    "  --junk                write junk bytes before every frame\n"
    "  --id-jump N           every Nth record skips five record ids\n"
    "  --stab-id L:I:ID      entry I of stabilisation log L (0 A, 1 B) carries the id ID, as an\n"
    "                        entry before or after it may (ids that repeat)\n"
    "  --fault KIND:CMD[:COUNT[:ARG]]\n"
    "      KIND busy (ARG status, default 0), error (ARG status, default 1), refuse (reply with\n"
    "      status ARG, default 1), late (ARG ms), silent, drop (close the link), bad-check,\n"
    "      size (ARG bytes added to the reply, may be negative), collide (right before the reply, a\n"
    "      frame of the reply's id and another size: on the modem the event of that id);\n"
    "      COUNT times, 0 = always (default)\n"
    "  --patch CMD:OFFSET:VALUE  every reply to CMD carries the u32 VALUE at byte OFFSET of its data\n";

// One --fault specification, matched against the id of each incoming request in on_frame().
struct Fault {
    std::string kind;
    unsigned cmd = 0;
    // on_frame() sets the count to -1 once a positive count is used up, and a fault with a
    // negative count is skipped from then on.
    int count = 0; // 0: always
    int arg = 0;
    // Tells an explicit argument of 0 apart from none, so busy, error and refuse can choose their
    // own default status.
    bool has_arg = false;
};

// A little-endian u32 that on_frame() writes into reply data, only when all four bytes fit.
struct Patch {
    unsigned cmd = 0;
    int offset = 0;
    uint32_t value = 0;
};

// Everything parse() reads from the command line; the constructor and on_frame() read it, and
// on_frame() also counts down the faults in place.
struct Options {
    // -1 means no --tcp; parse() requires exactly one of this and pty.
    int tcp_port = -1;
    bool pty = false;
    bool modem = false;
    bool m30 = false;
    bool m52 = false;
    emu::M30Options m30_options;
    std::string other_model;
    // -1 when not given; handed to the other-model personality together with the transmit options.
    int fail_piece = -1;
    std::string member;            // m34, m28, m36 or m56
    unsigned prepare_word = 0;
    char log_model = 0; // '5' M20, 'A' M21
    char mca_model = 0; // '6' M22, '7' M24
    bool files = false;
    // Only when set does an MCA model take buffer_size as its capacity; otherwise the MCA keeps
    // its own default.
    bool buffer_size_given = false;
    emu::FilesOptions files_options;
    // Empty unless --model named one of the controller models; non-empty selects the controller
    // personality.
    std::string ctrl; // a controller model
    emu::CtrlOptions ctrl_options;
    // 0 until --serial-letter; parse() then fills in the model's default letter.
    char letter = 0;
    long serial_number = 1;
    int cadence_ms = 1000;
    bool flood = false;
    // -1 streams without end; otherwise run() stops making records once m_streamed reaches it.
    long records = -1;
    bool stopped = false;
    bool logging = false;
    int log_groups = 3;
    // 0 is passed to the log store's fill() unchanged.
    int log_group_size = 0;
    bool log_wrap = false;
    std::vector<uint32_t> log_group_ids;
    bool log_ids_restart = false;
    uint32_t seed = 1;
    int split = 0;
    bool junk = false;
    int id_jump = 0;
    std::vector<Fault> faults;
    std::vector<Patch> patches;
    // -1 in the first slot means --stab-entries was not given, and the constructor then leaves the
    // stabilisation logs as filled.
    int stab_entries[2] = {-1, -1};
    std::vector<std::pair<int, int>> stab_fail;
    // One --stab-id: log is 0 or 1, index non-negative; an index past the end of that log is
    // ignored by the constructor.
    struct StabId {
        int log, index;
        uint32_t id;
    };
    std::vector<StabId> stab_ids;
    // Replaces the state word of every 8022 answer.
    uint32_t log_state = 1;
};


// Never returns (exit status 2), so callers can use it in branches that would otherwise need a
// return value.
[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr, "velox-unit-emulator: %s\n%s", why, kUsage);
    std::exit(2);
}

// Reads a whole decimal string; an empty string or any trailing character (as in "12x") calls
// usage(what). Ranges are left to the callers.
long number(const char *text, const char *what)
{
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!*text || *end)
        usage(what);
    return v;
}

// "A:B" as two numbers.
std::pair<long, long> number_pair(const char *text, const char *what)
{
    // Splits at the first colon only: "3:4" gives {3, 4}, "3" has no colon and fails, and "3:4:5"
    // fails because "4:5" is not a number.
    const std::string t = text;
    const size_t colon = t.find(':');
    if (colon == std::string::npos)
        usage(what);
    return {number(t.substr(0, colon).c_str(), what), number(t.substr(colon + 1).c_str(), what)};
}

// Splits the spec at every colon, so "late:8009:2:500" gives kind late, command 8009, count 2 and
// argument 500; parts after the fourth are ignored.
Fault parse_fault(const std::string &spec)
{
    Fault f;
    std::vector<std::string> parts;
    size_t start = 0;
    // With no colon left, find() gives npos and substr() takes the rest of the string, after which
    // the loop stops.
    for (;;) {
        const size_t colon = spec.find(':', start);
        parts.push_back(spec.substr(start, colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    static const char *kinds[] = {"busy",      "error", "refuse", "late", "silent",
                                  "drop",      "bad-check", "size",   "collide"};
    // An unknown kind or a missing command stops the program; an empty part such as in "busy::"
    // fails in number().
    if (parts.size() < 2 || std::find(std::begin(kinds), std::end(kinds), parts[0]) == std::end(kinds))
        usage("bad --fault");
    f.kind = parts[0];
    f.cmd = unsigned(number(parts[1].c_str(), "bad --fault command"));
    if (parts.size() > 2)
        f.count = int(number(parts[2].c_str(), "bad --fault count"));
    if (parts.size() > 3) {
        f.arg = int(number(parts[3].c_str(), "bad --fault argument"));
        f.has_arg = true;
    }
    return f;
}

// Walks argv once, so a later option overrides an earlier one of the same name. After the loop it
// checks the combined ranges and picks the serial letter.
Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the next argument by advancing i, so the loop does not see the value as an
        // option; a missing value stops the program.
        auto value = [&]() -> const char * {
            if (i + 1 >= argc)
                usage(("missing value of " + a).c_str());
            return argv[++i];
        };
        if (a == "--tcp")
            o.tcp_port = int(number(value(), "bad --tcp"));
        else if (a == "--pty")
            o.pty = true;
        else if (a == "--model") {
            const std::string m = value();
            // Names known to the other-model table are taken first; every other name must be in
            // the list below or be a member or controller model.
            if (emu::is_other_model(m))
                o.other_model = m;
            else if (m != "unit" && m != "modem" && m != "m30" && m != "m52" && !emu::is_member_model(m) &&
                     m != "m26" && m != "m32" && m != "m48" && m != "m20" && m != "m21" && m != "m22" && m != "m24" && !emu::ctrl_letter(m))
                usage("bad --model");
            // Each of these fields is recomputed from the current name, so a later --model
            // replaces what an earlier one set here.
            o.member = emu::is_member_model(m) ? m : std::string();
            o.ctrl = emu::ctrl_letter(m) ? m : "";
            o.modem = m == "modem";
            o.m30 = m == "m30";
            o.m52 = m == "m52";
            o.files = m == "m26" || m == "m32" || m == "m48";
            o.log_model = m == "m20" ? '5' : m == "m21" ? 'A' : 0;
            o.mca_model = m == "m22" ? '6' : m == "m24" ? '7' : 0;
            // Every name that is not m26 or m32 gives 'T', non-file models included; the value
            // only matters where files is set.
            o.files_options.model = m == "m26" ? '8' : m == "m32" ? 'D' : 'T';
        } else if (a == "--serial-letter") {
            const char *v = value();
            // Exactly one character, which becomes the first character of the serial.
            if (std::strlen(v) != 1)
                usage("bad --serial-letter");
            o.letter = v[0];
        } else if (a == "--serial-number")
            o.serial_number = number(value(), "bad --serial-number");
        else if (a == "--cadence-ms")
            o.cadence_ms = int(number(value(), "bad --cadence-ms"));
        else if (a == "--flood")
            o.flood = true, o.cadence_ms = 0;
        else if (a == "--records")
            o.records = number(value(), "bad --records");
        else if (a == "--stopped")
            o.stopped = true;
        else if (a == "--logging")
            o.logging = true;
        else if (a == "--log-groups")
            o.log_groups = int(number(value(), "bad --log-groups"));
        else if (a == "--tx-bytes")
            o.m30_options.tx_bytes = int(number(value(), "bad --tx-bytes"));
        else if (a == "--tx-chunk")
            o.m30_options.tx_chunk = int(number(value(), "bad --tx-chunk"));
        else if (a == "--tx-claim")
            o.m30_options.tx_claim = number(value(), "bad --tx-claim");
        else if (a == "--fail-piece")
            o.fail_piece = int(number(value(), "bad --fail-piece"));
        else if (a == "--prepare-word")
            o.prepare_word = unsigned(number(value(), "bad --prepare-word"));
        else if (a == "--buffer-size") {
            o.files_options.buffer_size = uint32_t(number(value(), "bad --buffer-size"));
            // Recorded so that an MCA model takes the size only when it was given explicitly.
            o.buffer_size_given = true;
        }
        else if (a == "--write-chunk")
            o.files_options.write_chunk = uint32_t(number(value(), "bad --write-chunk"));
        else if (a == "--read-chunk")
            o.files_options.read_chunk = uint32_t(number(value(), "bad --read-chunk"));
        else if (a == "--short-read")
            o.files_options.short_read = uint32_t(number(value(), "bad --short-read"));
        else if (a == "--short-write")
            o.files_options.short_write = uint32_t(number(value(), "bad --short-write"));
        else if (a == "--fail-write-chunk")
            o.files_options.fail_write_chunk = int(number(value(), "bad --fail-write-chunk"));
        else if (a == "--fail-read-chunk")
            o.files_options.fail_read_chunk = int(number(value(), "bad --fail-read-chunk"));
        else if (a == "--log-group-size")
            o.log_group_size = int(number(value(), "bad --log-group-size"));
        else if (a == "--log-wrap")
            o.log_wrap = true;
        else if (a == "--log-ids-restart")
            o.log_ids_restart = true;
        else if (a == "--log-group-ids") {
            // Cleared so that only the last --log-group-ids counts. For example "4,2,4" gives the
            // ids 4, 2 and 4 and three log groups.
            o.log_group_ids.clear();
            std::string list = value();
            // Running to from == size makes a trailing comma or an empty list yield an empty
            // piece, which number() refuses.
            for (size_t from = 0; from <= list.size();) {
                // npos is clamped to the string end, so the last piece ends there and from becomes
                // size + 1, which ends the loop.
                const size_t comma = std::min(list.find(',', from), list.size());
                const long id = number(list.substr(from, comma - from).c_str(), "bad --log-group-ids");
                if (id < 0 || id > 0xffffffffL)
                    usage("bad --log-group-ids");
                o.log_group_ids.push_back(uint32_t(id));
                from = comma + 1;
            }
            // Overrides an earlier --log-groups; a later --log-groups still overrides this count.
            o.log_groups = int(o.log_group_ids.size());
        }
        else if (a == "--seed")
            o.seed = uint32_t(number(value(), "bad --seed"));
        else if (a == "--split")
            o.split = int(number(value(), "bad --split"));
        else if (a == "--junk")
            o.junk = true;
        else if (a == "--id-jump")
            o.id_jump = int(number(value(), "bad --id-jump"));
        else if (a == "--stab-entries") {
            const auto n = number_pair(value(), "bad --stab-entries");
            // Both counts must be 0 to 10000.
            if (n.first < 0 || n.second < 0 || n.first > 10000 || n.second > 10000)
                usage("bad --stab-entries");
            o.stab_entries[0] = int(n.first);
            o.stab_entries[1] = int(n.second);
        } else if (a == "--stab-fail") {
            const auto n = number_pair(value(), "bad --stab-fail");
            // No range check here; case 8024 compares the pair exactly as given.
            o.stab_fail.emplace_back(int(n.first), int(n.second));
        } else if (a == "--stab-id") {
            Options::StabId s;
            unsigned long id = 0;
            // All three fields must convert; text after the third number is ignored. The log must
            // be 0 or 1 and the id must fit in 32 bits.
            if (std::sscanf(value(), "%d:%d:%lu", &s.log, &s.index, &id) != 3 || s.log < 0 || s.log > 1 ||
                s.index < 0 || id > 0xffffffffUL)
                usage("bad --stab-id");
            s.id = uint32_t(id);
            o.stab_ids.push_back(s);
        } else if (a == "--log-state")
            o.log_state = uint32_t(number(value(), "bad --log-state"));
        else if (a == "--silent-unit") {
            emu::CtrlOptions::Silence s;
            // Each occurrence adds one silence rule for the controller personality; after and
            // count must not be negative.
            if (std::sscanf(value(), "%u:%d:%d", &s.unit, &s.after, &s.count) != 3 || s.after < 0 || s.count < 0)
                usage("bad --silent-unit");
            o.ctrl_options.silent.push_back(s);
        } else if (a == "--fault")
            o.faults.push_back(parse_fault(value()));
        else if (a == "--patch") {
            Patch p;
            unsigned long v = 0;
            // The offset must not be negative and the value must fit in 32 bits; on_frame() skips
            // a patch that does not fit the reply.
            if (std::sscanf(value(), "%u:%d:%lu", &p.cmd, &p.offset, &v) != 3 || p.offset < 0 || v > 0xffffffffUL)
                usage("bad --patch");
            p.value = uint32_t(v);
            o.patches.push_back(p);
        }
        else if (a == "--help" || a == "-h") {
            // Help goes to stdout with status 0, unlike a usage error.
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else
            usage(("unknown option " + a).c_str());
    }
    // Fails when both are given (true == true) or neither is (false == false).
    if ((o.tcp_port >= 0) == o.pty)
        usage("give one of --tcp PORT and --pty");
    // Port 0 is allowed and asks for any free port; the serial number must fit the seven digits
    // formatted by the constructor.
    if (o.tcp_port > 65535 || o.cadence_ms < 0 || o.log_groups < 0 || o.log_group_size < 0 || o.split < 0 || o.serial_number < 0 ||
        o.serial_number > 9999999)
        usage("value out of range");
    // Default letter: an explicit --serial-letter wins, then the other model's letter, then the
    // controller's.
    if (!o.letter && !o.other_model.empty())
        o.letter = emu::other_model_letter(o.other_model);
    if (!o.letter && !o.ctrl.empty())
        o.letter = emu::ctrl_letter(o.ctrl);
    if (!o.letter)
        o.letter = o.modem ? 'I' : o.m30 ? 'C' : o.m52 ? 'L' : !o.member.empty() ? emu::member_letter(o.member) : o.files ? o.files_options.model : o.log_model ? o.log_model : o.mca_model ? o.mca_model : 'H';
    return o;
}

// Two lowercase digits per byte, high nibble first: {0x0a, 0xff} gives "0aff", and n == 0 gives an
// empty string.
std::string hex(const unsigned char *p, int n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    s.reserve(size_t(n) * 2);
    for (int i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Little-endian u32 at the byte offset, read as signed. No bounds check: the callers read fields
// of frames whose size lookup() has matched to a table row.
int32_t req_i32(const unsigned char *data, int offset) { return int32_t(mxx_le::get_u32(data + offset)); }
float req_f32(const unsigned char *data, int offset)
{
    // The bits are copied into the float with memcpy instead of a pointer cast.
    const uint32_t v = mxx_le::get_u32(data + offset);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

// The object's bytes in memory order, sizeof record of them; reply structs are sent exactly as
// laid out in memory.
template <typename T> Bytes bytes_of(const T &record)
{
    const auto *p = reinterpret_cast<const unsigned char *>(&record);
    return Bytes(p, p + sizeof record);
}

using emu::Reply;

// Runs the whole emulator on one thread: run() polls the link, hands incoming bytes to the parser,
// answers each frame, streams records at the cadence and writes queued frames. It serves one
// client at a time.
class Emulator
{
public:
    // The third simulation argument is true when the cadence is under 50 ms.
    explicit Emulator(const Options &o)
        : m_o(o), m_sim(o.seed, o.cadence_ms, o.cadence_ms < 50), m_rx(new MXX_frame)
    {
        // The letter and a zero-padded seven-digit number, e.g. H and 1 give "H0000001": 8
        // characters and the NUL in m_serial[9].
        std::snprintf(m_serial, sizeof m_serial, "%c%07ld", o.letter, o.serial_number);
        if (o.files && o.files_options.model == 'T')
            std::memcpy(m_serial, "TRV-617C", 8); // M48 answers with its model name
        m_sim.id_jump = o.id_jump;
        m_measuring = !o.stopped;
        // Parameters start zeroed; the reserved bytes then take distinct values 1, 4, 7 and so on,
        // up to 202 at index 67.
        std::memset(&m_params, 0, sizeof m_params);
        for (int i = 0; i < 68; ++i)
            m_params.reserved_0[i] = uint8_t(i * 3 + 1);
        m_params.gps_enabled = 1;
        m_params.gps_sys_time_sync = 1;
        m_params.gps_time_zone = 2;
        m_params.rf_enabled = 1;
        m_params.rf_channel = 5;
        m_params.pan_id = 0x1234;
        m_params.pan_own_addr = 1;
        m_params.pan_peer_addr = 2;
        m_params.dr_dose_units = 0;
        m_params.dr_calib_k = 1.05f;
        m_params.dr_calib_a = 0.5f;
        m_params.dr_calib_b = 0.01f;
        m_params.dr_calib_c = 0.0f;
        m_params.dr_overload_dr = 100000.0f;
        m_params.disp_orient = 0;
        m_params.fpga_type = 2;
        // 264 bytes counting down from 255; index 255 holds 0 and index 256 wraps to 255 again.
        for (int i = 0; i < 264; ++i)
            m_status.raw[i] = uint8_t(255 - i);
        // Each block below replaces m_model, so if more than one field is set the later block
        // wins; the controller comes last.
        if (o.m30)
            m_model = std::make_unique<emu::M30Personality>(o.m30_options);
        if (o.m52)
            m_model = std::make_unique<emu::M52Personality>(o.m30_options);
        if (!o.other_model.empty())
            m_model = emu::make_other_personality(o.other_model, {o.m30_options, o.fail_piece});
        if (!o.member.empty()) {
            emu::MemberOptions member;
            member.tx = o.m30_options;
            member.prepare_word = o.prepare_word;
            m_model = emu::make_member_personality(o.member, member);
        }
        if (o.files) {
            emu::FilesOptions files = o.files_options;
            // The file personality's ident is the serial number without its letter.
            files.ident = uint32_t(o.serial_number);
            m_model = std::make_unique<emu::FilesPersonality>(files);
        }
        if (o.log_model)
            m_model = std::make_unique<emu::LogPersonality>(o.log_model);
        if (o.mca_model) {
            emu::McaOptions mca;
            mca.model = o.mca_model;
            if (o.buffer_size_given)
                mca.capacity = o.files_options.buffer_size;
            mca.fail_write_chunk = o.files_options.fail_write_chunk;
            m_model = std::make_unique<emu::McaPersonality>(mca);
        }
        if (!o.ctrl.empty())
            m_model = emu::make_ctrl_personality(o.ctrl, o.ctrl_options, m_serial);
        // Only the plain unit, with no personality, gets a filled log store.
        if (!o.modem && !m_model)
            m_log.fill(m_sim, o.log_groups, std::time(nullptr), o.log_group_size, o.log_wrap,
                       o.log_group_ids, o.log_ids_restart);
        if (o.stab_entries[0] >= 0)
            m_log.plain_stab(o.stab_entries[0], o.stab_entries[1]);
        // Overrides the ids of single stabilisation entries; an index past the end of its log is
        // ignored.
        for (const Options::StabId &s : o.stab_ids)
            if (size_t(s.index) < m_log.stab[s.log].size())
                m_log.stab[s.log][size_t(s.index)].entry_id = s.id;
        m_sim.logging = o.logging; // after filling the log store, which runs the simulation itself
        // With logging on from the start, the first logged record opens a group.
        if (o.logging)
            m_open_group = true;
        // Zeroed, so 8009 and 8010 before the first record answer with zeros.
        std::memset(&m_last, 0, sizeof m_last);
        MXX_parser_reset(&m_parser);
    }

    int run();

private:
    // ---- link ----
    bool open_link();
    void accept_client();
    void close_client(const char *why);
    void on_bytes(const unsigned char *p, int n);
    void flush();
    void queue_frame(unsigned id, unsigned word, unsigned status, const Bytes &data, bool bad_check = false,
                     Clock::time_point due = {});

    // ---- unit ----
    void on_frame(const MXX_frame *f, int size);
    const MXX_cmd_def *lookup(unsigned id, unsigned word, int n) const;
    bool is_service(const MXX_cmd_def &cmd) const;
    Reply answer(const MXX_cmd_def &cmd, const unsigned char *data, int n);
    Reply service(unsigned id, const unsigned char *data, int n, const MXX_cmd_def &cmd);
    Reply unit(unsigned id, const unsigned char *data, int n, const MXX_cmd_def &cmd);
    void stream_tick();
    void collide(unsigned reply_id, size_t reply_size);
    // The host's time shifted by the offset that 8003 sets.
    std::time_t unit_clock() const { return std::time(nullptr) + m_clock_offset; }
    // Seconds since the unit was switched on; a new client does not reset it.
    double uptime() const { return std::chrono::duration<double>(Clock::now() - m_power_on).count(); }

    Options m_o;
    emu::UnitSim m_sim;
    emu::LogStore m_log;
    std::unique_ptr<emu::Personality> m_model; // a model other than the unit and the modem
    // The frame buffer the parser fills and passes to on_frame().
    std::unique_ptr<MXX_frame> m_rx;
    MXX_parser m_parser;

    // m_fd is the accepted TCP socket or the pseudo-terminal master; m_slave is only opened in pty
    // mode and is kept open.
    int m_listen = -1, m_fd = -1, m_slave = -1;
    bool m_active = false; // a client that can take the stream
    // Pieces waiting to be written, oldest first; m_out_bytes is their remaining size and is the
    // back-pressure measure in run().
    std::deque<Bytes> m_out;
    size_t m_out_bytes = 0;
    // Delayed frames by due time; run() moves them to m_out once their time has passed, in time
    // order.
    std::multimap<Clock::time_point, Bytes> m_late;

    char m_serial[9] = {};
    // The firmware text answered to 8001, 8 characters.
    char m_fw[9] = "V1.04.17";
    long m_clock_offset = 0;
    // Answered by 8008, replaced by 8105.
    int32_t m_model_rev = 2;
    // Flash pages by page number: 8102 writes them, 8101 reads them and 8100 clears them all.
    std::map<int, Bytes> m_flash;
    M40_params m_params;
    M40_status m_status;
    int32_t m_bgstab = 0;
    // 8011 sets it and 8012 clears it; run() streams only while it is set.
    bool m_measuring = true;
    // Set when logging turns on; the next logged record opens a new group and clears it.
    bool m_open_group = false;
    // The last record streamed; 8009 and 8010 answer from it, and the modem builds its air frames
    // from it.
    M40_spect16d m_last;
    // Records or personality ticks made so far; compared with --records.
    long m_streamed = 0;
    bool m_first_told = false; // "first record N group G" printed for the client
    const Clock::time_point m_power_on = Clock::now();
    // Restarted for each client; the elapsed time passed to the simulation counts from here.
    Clock::time_point m_stream_start = Clock::now();
    // The time run() makes the next record; reset when a client becomes active.
    Clock::time_point m_next_record = Clock::now();
};

bool Emulator::open_link()
{
    // Pseudo-terminal: open the master, grant and unlock the slave, then find the slave's path. A
    // false return leaves errno for run()'s message.
    if (m_o.pty) {
        m_fd = posix_openpt(O_RDWR | O_NOCTTY);
        if (m_fd < 0 || grantpt(m_fd) != 0 || unlockpt(m_fd) != 0)
            return false;
        const char *path = ptsname(m_fd);
        if (!path)
            return false;
        // Keep the slave open in raw mode: the client then reads exactly the
        // bytes written here, and its closing does not hang up the master.
        m_slave = ::open(path, O_RDWR | O_NOCTTY);
        if (m_slave < 0)
            return false;
        termios t{};
        tcgetattr(m_slave, &t);
        // Raw mode: no echo, no line editing and no translation of bytes.
        cfmakeraw(&t);
        tcsetattr(m_slave, TCSANOW, &t);
        // Non-blocking master, so flush() and the read in run() never wait.
        fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        // Tests read this line to learn where to connect.
        std::printf("pty %s\n", path);
        return true;
    }
    // TCP on the loopback address only.
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0)
        return false;
    int one = 1;
    // Lets the port be bound again while an earlier connection on it is still closing.
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(m_o.tcp_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listen, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(m_listen, 4) != 0)
        return false;
    socklen_t len = sizeof a;
    // Reads back the bound port, so with --tcp 0 the printed port is the one the kernel chose.
    getsockname(m_listen, reinterpret_cast<sockaddr *>(&a), &len);
    std::printf("tcp %d\n", ntohs(a.sin_port));
    return true;
}

void Emulator::accept_client()
{
    // Non-blocking accept; a failed accept is ignored until the next poll.
    const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    // A second client is closed at once while one is connected.
    if (m_fd >= 0) { // one client at a time
        ::close(fd);
        return;
    }
    int one = 1;
    // Disables Nagle's algorithm, so small frames go out without waiting for more data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_fd = fd;
    // A TCP client takes the stream at once; a pty client becomes active on its first frame in
    // on_frame().
    m_active = true;
    // The stream clock starts again for this client, while uptime() keeps counting from power-on.
    m_stream_start = m_next_record = Clock::now();
    m_first_told = false;
    std::printf("client connected\n");
}

void Emulator::close_client(const char *why)
{
    std::printf("client %s\n", why);
    // With a pseudo-terminal the process ends with status 0 after flushing stdout.
    if (m_o.pty) {
        // A pseudo-terminal cannot be re-offered under the same path.
        std::fflush(stdout);
        std::exit(0);
    }
    ::close(m_fd);
    m_fd = -1;
    m_active = false;
    // Pending and delayed output is dropped and the parser reset, so no bytes of the old client
    // reach the next one. Measurement, logging and the log store stay as they were.
    m_out.clear();
    m_out_bytes = 0;
    m_late.clear();
    MXX_parser_reset(&m_parser);
}

// Builds one frame and queues it: right away into m_out, or into m_late when a due time is given.
// A frame that does not build (n < 0) is dropped without a trace.
void Emulator::queue_frame(unsigned id, unsigned word, unsigned status, const Bytes &data, bool bad_check,
                           Clock::time_point due)
{
    Bytes frame(MXX_HEADER_SIZE + 1 + data.size());
    const int n = MXX_frame_build(frame.data(), int(frame.size()), id, word, status, data.data(), int(data.size()));
    if (n < 0)
        return;
    // Flips bits of the buffer's last byte with 0x5a, so the frame no longer matches its check.
    if (bad_check)
        frame.back() ^= 0x5a;
    // Junk is put in front after the check is spoilt, so it never alters the frame's own bytes.
    if (m_o.junk) {
        // A false start ("KVE"), a stray "K" and noise before the frame.
        static const unsigned char junk[] = {'K', 'V', 'E', 0x00, 'K', 0x13, 0x37, 0xff, 'K', 'K'};
        frame.insert(frame.begin(), std::begin(junk), std::end(junk));
    }
    // Delayed frames are stored whole; run() later queues them as one piece, so --split does not
    // apply to them.
    if (due != Clock::time_point{}) {
        m_late.emplace(due, std::move(frame));
        return;
    }
    // Counts the whole frame, junk included, toward the 256 KiB limit in run().
    m_out_bytes += frame.size();
    if (m_o.split > 0) {
        // Pieces of split bytes with a shorter last one: a 25-byte frame with split 10 gives 10,
        // 10 and 5.
        for (size_t at = 0; at < frame.size(); at += size_t(m_o.split))
            m_out.emplace_back(frame.begin() + long(at),
                               frame.begin() + long(std::min(frame.size(), at + size_t(m_o.split))));
    } else {
        m_out.push_back(std::move(frame));
    }
}

// Writes pieces in order until the queue is empty, the link would block or a write is partial. Any
// other write error closes the client, which in pty mode ends the program.
void Emulator::flush()
{
    while (m_fd >= 0 && !m_out.empty()) {
        Bytes &b = m_out.front();
        const ssize_t w = ::write(m_fd, b.data(), b.size());
        if (w < 0) {
            // The same piece is tried again on the next pass of run().
            if (errno == EAGAIN || errno == EINTR)
                return;
            close_client("closed");
            return;
        }
        m_out_bytes -= size_t(w);
        // A partial write keeps the unwritten rest at the front, so bytes stay in order.
        if (size_t(w) < b.size()) {
            b.erase(b.begin(), b.begin() + w);
            return;
        }
        m_out.pop_front();
        if (m_o.split > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // let each piece arrive alone
    }
}

// The parser calls on_frame() once for each complete frame; the captureless lambda serves as the
// callback and this is passed as its context.
void Emulator::on_bytes(const unsigned char *p, int n)
{
    MXX_parse(
        &m_parser, m_rx.get(), p, n,
        [](const MXX_frame *f, int size, void *self) { static_cast<Emulator *>(self)->on_frame(f, size); }, this);
}

// The row that fits the frame best (id, request size, word), the model's
// table first: a model's own command under a service id is its own.
const MXX_cmd_def *Emulator::lookup(unsigned id, unsigned word, int n) const
{
    // Ties go to the model's row (>=). With no model match the service row is returned, and
    // nullptr when neither table matches.
    int model_score = 0, service_score = 0;
    const MXX_cmd_def *model = nullptr;
    if (m_model)
        model = m_model->lookup(id, word, n, &model_score);
    else if (m_o.modem)
        model = MXX_cmd_match(M41_commands, id, word, n, -1, &model_score);
    else
        model = MXX_cmd_match(M40_commands, id, word, n, -1, &model_score);
    const MXX_cmd_def *service = MXX_cmd_match(M17_commands, id, word, n, -1, &service_score);
    return model_score >= service_score && model ? model : service;
}

bool Emulator::is_service(const MXX_cmd_def &cmd) const
{
    // Only rows inside M17_commands count as service rows, by address; a model's row with a
    // service id does not.
    return &cmd >= std::begin(M17_commands) && &cmd < std::end(M17_commands);
}

void Emulator::on_frame(const MXX_frame *f, int)
{
    const unsigned id = MXX_frame_id(f);
    const int n = MXX_frame_data_size(f);
    const unsigned char *data = MXX_frame_data(f);
    // One line per received frame, with its data in hex, for tests to assert.
    std::printf("rx %u word=%u len=%d data=%s\n", id, MXX_frame_word(f), n, hex(data, n).c_str());
    if (!m_active) {
        // Starts the stream clock when a pty client shows up.
        m_active = true; // a pty client has shown up
        m_stream_start = m_next_record = Clock::now();
        m_first_told = false;
    }

    Fault *fault = nullptr;
    // The first fault for this id that is not used up applies. With count 2 the first frame leaves
    // 1, the second reaches 0 and marks it -1, and the third frame finds no fault; a count of 0
    // never changes.
    for (Fault &x : m_o.faults)
        if (x.cmd == id && x.count >= 0) {
            fault = &x;
            if (x.count > 0 && --x.count == 0)
                x.count = -1; // used up
            break;
        }
    // Faults are checked before the lookup, so they apply even to ids no table knows.
    if (fault) {
        std::printf("fault %s %u\n", fault->kind.c_str(), id);
        if (fault->kind == "drop") {
            close_client("dropped");
            return;
        }
        if (fault->kind == "silent")
            return;
        // Busy and error reply under their own ids with no data; the status defaults to 0 for busy
        // and 1 for error.
        if (fault->kind == "busy" || fault->kind == "error") {
            const bool busy = fault->kind == "busy";
            const int status = fault->has_arg ? fault->arg : busy ? 0 : 1;
            queue_frame(busy ? MXX_ID_BUSY : MXX_ID_ERROR, 0, unsigned(status), {});
            return;
        }
        // A reply under the request's reply id with a status and no data; the request itself is
        // not answered.
        if (fault->kind == "refuse") {
            queue_frame(id + MXX_REPLY_OFFSET, 0, unsigned(fault->has_arg ? fault->arg : 1), {});
            return;
        }
    }

    const MXX_cmd_def *cmd = lookup(id, MXX_frame_word(f), n);
    // Status 2 when any table or the model knows the id (a request of the wrong size), 1 when the
    // id is unknown. The M30 and M52 tables count only for those models.
    if (!cmd) {
        // A known id with a request of another size is a bad request.
        const bool known = MXX_cmd_find(M17_commands, id) || MXX_cmd_find(M40_commands, id) ||
                           MXX_cmd_find(M41_commands, id) || (m_o.m30 && MXX_cmd_find(M30_commands, id)) ||
                           (m_o.m52 && MXX_cmd_find(M52_commands, id)) || (m_model && m_model->knows(id));
        std::printf("%s %u\n", known ? "bad-request" : "unknown", id);
        queue_frame(MXX_ID_ERROR, 0, known ? 2 : 1, {});
        return;
    }
    Reply r = answer(*cmd, data, n);
    // Some commands, such as 8021, give no reply.
    if (!r.send)
        return;
    // Patches are written before the size fault, so a shrunk reply may lose them. For 8 bytes of
    // data, offset 4 fits and offset 5 does not.
    for (const Patch &p : m_o.patches)
        if (p.cmd == id && size_t(p.offset) + 4 <= r.data.size())
            mxx_le::put_u32(r.data.data() + p.offset, p.value);
    Clock::time_point due{};
    bool bad_check = false;
    // Grows the reply with 0xee bytes or cuts it, never below zero: 10 bytes with -20 give 0.
    if (fault && fault->kind == "size")
        r.data.resize(size_t(std::max<long>(0, long(r.data.size()) + fault->arg)), 0xee);
    if (fault && fault->kind == "bad-check")
        bad_check = true;
    // Even a delay of 0 goes through m_late and is sent on the next pass of run().
    if (fault && fault->kind == "late")
        due = Clock::now() + std::chrono::milliseconds(fault->arg);
    // The colliding frame is queued ahead of the reply; with a late reply it goes out first by the
    // full delay.
    if (fault && fault->kind == "collide")
        collide(id + MXX_REPLY_OFFSET, r.data.size());
    // Printed when the reply is queued, also for a late one.
    std::printf("tx %u status=%u len=%zu\n", id + MXX_REPLY_OFFSET, r.status, r.data.size());
    queue_frame(id + MXX_REPLY_OFFSET, r.word, r.status, r.data, bad_check, due);
}

// Service rows are answered here whatever the model; otherwise the personality answers, or the
// unit or modem code.
Reply Emulator::answer(const MXX_cmd_def &cmd, const unsigned char *data, int n)
{
    if (is_service(cmd))
        return service(cmd.id, data, n, cmd);
    if (m_model)
        return m_model->answer(cmd, data, n);
    return unit(cmd.id, data, n, cmd);
}

Reply Emulator::service(unsigned id, const unsigned char *data, int n, const MXX_cmd_def &cmd)
{
    Reply r;
    // The reply starts as the declared number of zero bytes; the cases fill them in or replace the
    // data.
    r.data.assign(size_t(cmd.reply), 0);
    switch (id) {
    case 8001:
        std::memcpy(r.data.data(), m_fw, 8);
        break;
    case 8002: {
        // Broken down in UTC from the shifted unit clock; the data becomes the M17_clock struct.
        const std::time_t t = unit_clock();
        std::tm tm{};
        gmtime_r(&t, &tm);
        M17_clock c;
        c.year = tm.tm_year + 1900;
        c.month = tm.tm_mon + 1;
        c.day = tm.tm_mday;
        c.hour = tm.tm_hour;
        c.minute = tm.tm_min;
        c.second = tm.tm_sec;
        r.data = bytes_of(c);
        break;
    }
    case 8003: {
        std::tm tm{};
        // Six little-endian i32 fields, year to second, read as UTC. Setting a time an hour ahead
        // gives an offset of 3600, and later 8002 answers and record times move with it.
        tm.tm_year = req_i32(data, 0) - 1900;
        tm.tm_mon = req_i32(data, 4) - 1;
        tm.tm_mday = req_i32(data, 8);
        tm.tm_hour = req_i32(data, 12);
        tm.tm_min = req_i32(data, 16);
        tm.tm_sec = req_i32(data, 20);
        m_clock_offset = long(timegm(&tm) - std::time(nullptr));
        break;
    }
    case 8007:
        std::memcpy(r.data.data(), m_serial, 8);
        break;
    case 8008:
        mxx_le::put_u32(r.data.data(), uint32_t(m_model_rev));
        break;
    case 8021:
        // No reply frame at all.
        r.send = false; // the unit restarts and says nothing
        break;
    case 8100:
        m_flash.clear();
        // The reply word of an erase.
        r.word = 128; // erased sectors
        break;
    case 8101: {
        // The page number is the request's first u16; a page never written answers all 0xff, as
        // erased flash does.
        auto it = m_flash.find(mxx_le::get_u16(data));
        if (it != m_flash.end())
            r.data = it->second;
        else
            std::fill(r.data.begin(), r.data.end(), 0xff);
        break;
    }
    case 8102: {
        // After the page number come consecutive pages; the last one is padded with 0xff. With n =
        // 2 + M17_FLASH_PAGE_SIZE + 10, page P gets a full page and P + 1 gets 10 bytes; page
        // numbers wrap past 0xffff.
        const int page = mxx_le::get_u16(data);
        for (int at = 2, k = 0; at < n; at += M17_FLASH_PAGE_SIZE, ++k) {
            Bytes p(M17_FLASH_PAGE_SIZE, 0xff);
            std::copy(data + at, data + std::min(n, at + int(M17_FLASH_PAGE_SIZE)), p.begin());
            m_flash[(page + k) & 0xffff] = p;
        }
        break;
    }
    case 8104:
        // The new serial, 8 bytes, answered by later 8007 requests; the NUL after it is kept.
        std::memcpy(m_serial, data, 8);
        break;
    case 8105:
        // Answered by later 8008 requests.
        m_model_rev = req_i32(data, 0);
        break;
    default: // 8103: flashing is acknowledged
        break;
    }
    return r;
}

Reply Emulator::unit(unsigned id, const unsigned char *data, int n, const MXX_cmd_def &cmd)
{
    Reply r;
    // The declared reply size, with anything negative taken as zero.
    r.data.assign(size_t(std::max(0, int(cmd.reply))), 0);
    // A refusal is status 1 with no data.
    auto refuse = [&r]() {
        r.status = 1;
        r.data.clear();
    };
    // On the modem the id is not checked: any non-service request with at least four bytes sets
    // logging from its first i32, and the reply stays zero-filled.
    if (m_o.modem) { // 8018: an air frame for the unit; the demo's unit takes i32 as logging on/off
        if (n >= 4) {
            const bool on = req_i32(data, 0) != 0;
            // The logging start time is taken only on the change from off to on.
            if (on && !m_sim.logging)
                m_sim.logging_since_s = uptime();
            m_sim.logging = on;
        }
        return r;
    }
    switch (id) {
    case 8009:
        // The id of the last streamed record, 0 before the first one.
        mxx_le::put_u32(r.data.data(), m_last.record_id);
        break;
    case 8010: {
        // Detector 0 or 1; any other value is refused.
        const int det = req_i32(data, 0);
        if (det < 0 || det > 1)
            refuse();
        else
            r.data = bytes_of(m_last.det[det]);
        break;
    }
    case 8011:
        m_measuring = true;
        break;
    case 8012:
        m_measuring = false;
        break;
    case 8013:
    case 8015: {
        const int det = req_i32(data, 0);
        if (det < 0 || det > 1) {
            refuse();
            break;
        }
        // 8013 reads the high voltage and 8015 the gain, sent as the float's bits.
        const float v = id == 8013 ? m_sim.hv[det] : m_sim.gain[det];
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        mxx_le::put_u32(r.data.data(), bits);
        break;
    }
    case 8014:
    case 8016: {
        const int det = req_i32(data, 0);
        if (det < 0 || det > 1)
            refuse();
        else
            (id == 8014 ? m_sim.hv : m_sim.gain)[det] = req_f32(data, 4);
        break;
    }
    case 8017:
        m_bgstab = req_i32(data, 0);
        break;
    case 8018: {
        const bool on = req_i32(data, 0) != 0;
        // On the change from off to on a new group is numbered after the logged ones (three groups
        // give 4), and the next logged record opens it; turning on again while on starts nothing.
        if (on && !m_sim.logging) {
            m_sim.group_id = uint32_t(m_log.groups.size() + 1);
            m_sim.logging_since_s = uptime();
            m_open_group = true;
        }
        m_sim.logging = on;
        break;
    }
    case 8022: {
        M40_log_info info;
        // The summary comes from the log store, with its state word replaced by --log-state.
        m_log.info(info);
        info.state = m_o.log_state;
        r.data = bytes_of(info);
        break;
    }
    case 8023: {
        // The entry index is the second i32; the first is not read.
        const int index = req_i32(data, 4);
        if (index < 0 || size_t(index) >= m_log.entries.size())
            refuse();
        else
            r.data = bytes_of(m_log.entries[size_t(index)]);
        break;
    }
    case 8024: {
        const int log = req_i32(data, 0), index = req_i32(data, 4);
        // An entry listed in --stab-fail is refused even when it exists.
        const bool failing = std::find(m_o.stab_fail.begin(), m_o.stab_fail.end(),
                                       std::make_pair(log, index)) != m_o.stab_fail.end();
        // The log is checked before it indexes m_log.stab, thanks to short-circuit evaluation.
        if (failing || log < 0 || log > 1 || index < 0 || size_t(index) >= m_log.stab[log].size())
            refuse();
        else
            r.data = bytes_of(m_log.stab[log][size_t(index)]);
        break;
    }
    case 8025: {
        const int log = req_i32(data, 0);
        const bool clear = req_f32(data, 4) != 0.0f;
        // Log 1 clears the spectra and log 2 the stabilisation logs when the float flag is
        // non-zero; log 1 or 2 with a zero flag is acknowledged unchanged, and any other log is
        // refused.
        if (log == 1 && clear)
            m_log.clear_spectra();
        else if (log == 2 && clear)
            m_log.clear_stab();
        else if (log != 1 && log != 2)
            refuse();
        break;
    }
    case 8026: {
        const int want = req_i32(data, 0);
        // From 0 up to MXX_MAX_REQUEST bytes are allowed.
        if (want < 0 || want > MXX_MAX_REQUEST) {
            refuse();
            break;
        }
        r.data.resize(size_t(want));
        // A known pattern, 3, 10, 17 and so on, truncated to a byte.
        for (int i = 0; i < want; ++i)
            r.data[size_t(i)] = uint8_t(i * 7 + 3);
        break;
    }
    case 8027: {
        M40_log_group_info page;
        // The page index is the request's first i32; the log store fills the page.
        m_log.group_page(req_i32(data, 0), page);
        r.data = bytes_of(page);
        break;
    }
    case 8201:
        r.data = bytes_of(m_params);
        break;
    case 8202:
        // The request replaces all parameters; the dose unit goes to the simulation too.
        std::memcpy(&m_params, data, sizeof m_params);
        m_sim.dose_unit = m_params.dr_dose_units;
        break;
    case 8203:
        r.data = bytes_of(m_status);
        break;
    // Other unit commands are acknowledged with the zero-filled reply.
    default:
        break;
    }
    return r;
}

// Makes one record, or one tick of a personality, and queues its frames; run() calls it at most
// once per pass.
void Emulator::stream_tick()
{
    const double elapsed = std::chrono::duration<double>(Clock::now() - m_stream_start).count();
    if (m_model) {
        // A personality sends its stream frames through this callback, with word and status 0;
        // each tick counts as one record.
        m_model->tick([this](unsigned id, const Bytes &data) { queue_frame(id, 0, 0, data); });
        if (++m_streamed == m_o.records)
            std::printf("stream done\n");
        return;
    }
    // Record times follow the unit clock, so an 8003 offset shows in them.
    m_sim.next_record(m_last, unit_clock(), elapsed, uptime());
    // Printed once per client, for the first record it receives.
    if (!m_first_told) {
        std::printf("first record %u group %u\n", m_last.record_id.get(), m_last.group_id.get());
        m_first_told = true;
    }
    if (!m_o.modem) {
        if (m_sim.logging) {
            // A pending group is opened with this record before the record is appended.
            if (m_open_group) {
                m_log.open_group(m_last);
                m_open_group = false;
            }
            m_log.append(m_last);
        }
        // The unit's record frame.
        queue_frame(9000, 0, 0, bytes_of(m_last));
    } else {
        M41_status st;
        st.online = 1;
        // The signal strength cycles through -60 to -64 with the record count; a status frame
        // comes before each air frame.
        st.rssi = int8_t(-60 - int(m_streamed % 5));
        st.lqi = 200;
        st.main_channel = 5;
        st.backup_channel = 9;
        st.last_channel = 5;
        queue_frame(9001, 0, 0, bytes_of(st));
        M41_frame air;
        emu::UnitSim::air_frame(m_last, air);
        queue_frame(9002, 0, 0, bytes_of(air));
    }
    if (++m_streamed == m_o.records)
        std::printf("stream done\n");
}

void Emulator::collide(unsigned reply_id, size_t reply_size)
{
    // By default 16 bytes longer than the reply, filled with 0x3c: an 8-byte reply gives 24. On
    // the modem, ids 9001 and 9002 carry a real status or air frame instead.
    Bytes data(reply_size + 16, 0x3c);
    if (m_o.modem && reply_id == 9001) {
        M41_status st{1, -61, 200, 5, 9, 5};
        data = bytes_of(st);
    } else if (m_o.modem && reply_id == 9002) {
        M41_frame air;
        emu::UnitSim::air_frame(m_last, air);
        data = bytes_of(air);
    }
    std::printf("tx %u status=0 len=%zu collide\n", reply_id, data.size());
    queue_frame(reply_id, 0, 0, data);
}

int Emulator::run()
{
    // open_link() leaves errno set by the call that failed, which is printed here.
    if (!open_link()) {
        std::fprintf(stderr, "velox-unit-emulator: cannot open the link: %s\n", std::strerror(errno));
        return 1;
    }
    // The "tcp" or "pty" line must reach the test before the loop waits.
    std::fflush(stdout);
    std::vector<unsigned char> buf(65536);
    for (;;) {
        const auto now = Clock::now();
        // Late replies whose time has come.
        while (!m_late.empty() && m_late.begin()->first <= now) {
            m_out_bytes += m_late.begin()->second.size();
            m_out.push_back(std::move(m_late.begin()->second));
            m_late.erase(m_late.begin());
        }
        // Records flow only to an active client while measuring and until --records is reached.
        const bool streaming = m_active && m_measuring && (m_o.records < 0 || m_streamed < m_o.records);
        // At 256 KiB of unsent output no record is made, so a slow client holds back the stream.
        if (streaming && m_out_bytes < 256 * 1024 && now >= m_next_record) {
            stream_tick();
            // Each step adds to the previous schedule, so the cadence does not drift; with cadence
            // 0 every pass may make a record.
            m_next_record = m_o.cadence_ms > 0 ? m_next_record + std::chrono::milliseconds(m_o.cadence_ms) : now;
            // After a stall of over a second (say three seconds at a 1000 ms cadence) the schedule
            // moves to now instead of sending a burst.
            if (m_next_record < now - std::chrono::seconds(1))
                m_next_record = now; // don't catch up after a stall
        }
        flush();
        std::fflush(stdout);

        // poll waits at most a second; until() lowers that to the milliseconds left before t plus
        // one, so the wake-up falls after t, and never below 0.
        int timeout = 1000;
        auto until = [&](Clock::time_point t) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
            timeout = std::min<int>(timeout, int(std::max<long long>(0, ms + 1)));
        };
        if (streaming && m_out_bytes < 256 * 1024)
            until(m_next_record);
        // A flood waits only for the client: while the link takes bytes, the
        // next record is made at once.
        if (m_o.flood && streaming && m_out_bytes < 256 * 1024)
            timeout = 0;
        if (!m_late.empty())
            until(m_late.begin()->first);

        pollfd p[2];
        int np = 0;
        // Write readiness is asked for only while output waits.
        if (m_fd >= 0)
            p[np++] = pollfd{m_fd, short(POLLIN | (m_out.empty() ? 0 : POLLOUT)), 0};
        if (m_listen >= 0)
            p[np++] = pollfd{m_listen, POLLIN, 0};
        // A signal only ends the wait early; any other poll error ends the program with status 1.
        if (::poll(p, nfds_t(np), timeout) < 0 && errno != EINTR)
            return 1;
        for (int i = 0; i < np; ++i) {
            if (p[i].fd == m_listen && (p[i].revents & POLLIN)) {
                accept_client();
            } else if (p[i].fd == m_fd && (p[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                const ssize_t r = ::read(m_fd, buf.data(), buf.size());
                if (r > 0)
                    on_bytes(buf.data(), int(r));
                else if (r == 0 || (errno != EAGAIN && errno != EINTR))
                    close_client("closed");
            }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Writing to a closed socket then fails with an error that flush() handles, instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    // Line buffering lets each printed line reach the test as soon as it is complete.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const Options o = parse(argc, argv);
    Emulator e(o);
    return e.run();
}
