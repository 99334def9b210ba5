// The family's transfer rules that M30 does not use (total cleared only
// after prepare, the prepare answer's word), with steps that stand in for a
// model's commands.
#include "mxx/mxx_comm.h"
#include "protocols/handheld/handheld_tx.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Drives handheld_tx_download through a table of cases whose three steps are fakes steered by the
// shared g_script, which each case overwrites before its run. The two flags in handheld_tx_steps
// switch the family rules: clearing the caller's total only after prepare, and failing on a
// non-zero word from prepare. fakeGet answers 3 bytes while the requested offset is below chunks*3
// and 0 after that, so the default single chunk gives a total of 3. Each case checks the result
// code, the total that started at 42, and out1 that started at -1.
struct Script {
    int info_rc = 0, prepare_rc = 0, prepare_word = 0, chunks = 1, get_rc = 0;
    int gets = 0;
};
Script g_script;

int fakeInfo(int, handheld_tx_info *info)
{
    info->buffer_word = 9u;
    return g_script.info_rc;
}
int fakePrepare(int, const handheld_tx_selection *, handheld_tx_prepared *p, int *word)
{
    p->out1 = 11;
    p->out2 = 12;
    p->out3 = 13;
    *word = g_script.prepare_word;
    return g_script.prepare_rc;
}
int fakeGet(int, const handheld_tx_get *req, handheld_tx_chunk *chunk, int *, int *received)
{
    ++g_script.gets;
    const bool more = int(req->offset.get()) < g_script.chunks * 3;
    chunk->length = more ? 3u : 0u;
    std::memset(chunk->data, int(req->offset.get()) + 1, 3);
    *received = 8 + (more ? 3 : 0);
    return g_script.get_rc;
}

struct PolicyCase {
    const char *what;
    bool total_after_prepare, prepare_word_zero;
    Script script;
    int result, total, out1;
};

} // namespace

TEST(HandheldTx, FamilyRules)
{
    // Script rows fill fields in declaration order: {1} sets info_rc, {0, -2} sets prepare_rc, {0,
    // 0, 5} sets prepare_word, and {0, 0, 0, 1, -2} keeps one chunk but makes the first get return
    // -2. out1 ends at 0 rather than -1 in each case that stops at info, prepare or the prepare
    // word, so the download clears it before those steps run.
    const PolicyCase cases[] = {
        {"plain transfer", false, false, {}, 0, 3, 11},
        {"info fails: total cleared first", false, false, {1}, 1, 0, 0},
        {"info fails: total kept", true, false, {1}, 1, 42, 0},
        {"prepare fails: total kept", true, false, {0, -2}, -2, 42, 0},
        {"non-zero prepare word fails where it counts", false, true, {0, 0, 5}, 1, 0, 0},
        {"non-zero prepare word ignored elsewhere", false, false, {0, 0, 5}, 0, 3, 11},
        {"chunk fails after prepare: total at 0, outputs kept", true, false, {0, 0, 0, 1, -2}, -2, 0, 11},
    };
    for (const PolicyCase &c : cases) {
        SCOPED_TRACE(c.what);
        g_script = c.script;
        const handheld_tx_steps steps = {fakeInfo, fakePrepare, fakeGet, c.total_after_prepare,
                                         c.prepare_word_zero};
        unsigned char buffer[16] = {};
        int out1 = -1, total = 42;
        EXPECT_EQ(handheld_tx_download(steps, 1, 0, 0, 0, 0, 0, 0, &out1, nullptr, nullptr, buffer, sizeof buffer,
                                       &total),
                  c.result);
        EXPECT_EQ(total, c.total);
        EXPECT_EQ(out1, c.out1);
    }
}
