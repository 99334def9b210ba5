// The reader of the side file of held records (held_file.h). Input: the
// file's bytes. It must end, read nothing past the input, size nothing from
// it beyond what is left, check no more bytes against a checksum than a few
// times the input's size, and what it reads must hold: sequence numbers
// rising, and each entry written again as the writer would is a frame that
// reads back the same. Seeds made to be slow: make_held_journal_seeds.py.
#include "data/cache/held_file.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    HeldContents c;
    qint64 checked = 0;
    held_journal::parse(bytes, &c, &checked);
    if (checked > 3 * qint64(size) + held_journal::kMaxBody)
        std::abort();
    if (c.state != HeldContents::State::Read)
        return c.entries.isEmpty() ? 0 : (std::abort(), 0);
    if (c.wholeEnd > bytes.size() || c.failing < 0 || c.missing < 0)
        std::abort();
    qint64 last = 0;
    for (const HeldEntry &e : c.entries) {
        if (e.seq <= last)
            std::abort();
        last = e.seq;
        HeldContents again;
        held_journal::parse(held_journal::header(c.identity, c.adopt) + held_journal::entry(e), &again);
        if (again.entries.size() != 1 || again.entries[0].seq != e.seq || again.entries[0].clearing != e.clearing ||
            again.entries[0].checkExist != e.checkExist || again.entries[0].batch != e.batch ||
            cache_row::encoded(again.entries[0].values) != cache_row::encoded(e.values))
            std::abort();
    }
    return 0;
}
