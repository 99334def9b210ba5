#include "comm/bt.h"

// init, then start, then loop; shut always. An inquiry that cannot start
// (no adapter, adapter gone) is marked failed and its callback hears of it
// once with a negative done flag, so a waiting caller never takes the
// failure for an empty list.
int inquiry_thread_proc(void *arg)
{
    auto *rec = static_cast<inquiry_rec *>(arg);
    int rc = rec->ops.init ? rec->ops.init(rec) : 0;
    if (rc == 0 && rec->ops.start)
        rc = rec->ops.start(rec);
    if (rc == 0 && rec->ops.loop)
        rc = rec->ops.loop(rec);
    if (rec->ops.shut)
        rec->ops.shut(rec);
    if (rc != 0 && !rec->cancel) {
        rec->status = -1;
        if (rec->callback)
            rec->callback(rec->results, rec->count, -1, rec->user);
    }
    return 0;
}
