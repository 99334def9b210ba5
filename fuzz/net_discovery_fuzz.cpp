// Answers from the network: UDP discovery datagrams and the reply text of
// a device-list server. The first byte picks the form: a raw datagram, or
// the rest cut into well-framed discovery replies (so that the list code is
// reached past the frame checks), or a device-list reply.
#include "mxx/mxx_entry.h"
#include "mxx/mxx_frame.h"
#include "mxx/mxx_net_seeker.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void checkList()
{
    MXX_net_message_list list;
    if (MXX_broadcast_list(&list) != 0 || list.count < 0 || list.count > MXX_NET_LIST_SIZE)
        std::abort();
    for (int i = 0; i < list.count; ++i) {
        // No unit is listed twice. A name that fills its 10 bytes runs into
        // the address after it, so two units with equal names are told
        // apart by their addresses: entries compare as text from the start.
        const auto *e = reinterpret_cast<const char *>(&list.entries[i]);
        for (int j = 0; j < i; ++j)
            if (std::strncmp(reinterpret_cast<const char *>(&list.entries[j]), e, sizeof list.entries[i]) == 0)
                std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t form = data[0] % 3;
    const unsigned char *rest = data + 1;
    const int length = int(size - 1);
    MXX_net_broadcast_reset_list();
    if (form == 0) {
        MXX_broadcast_event_proc(rest, length);
        checkList();
    } else if (form == 1) {
        // Replies of the rest's bytes, 1 + (byte) bytes each.
        std::vector<unsigned char> datagram;
        unsigned char frame[MXX_HEADER_SIZE + 1 + 256];
        for (int at = 0; at < length;) {
            const int n = std::min(int(rest[at]) + 1, length - at - 1);
            if (n < 0)
                break;
            const int built = MXX_frame_build(frame, int(sizeof frame), MXX_ID_DISCOVERY_REPLY, 0, 0, rest + at + 1, n);
            if (built > 0)
                datagram.insert(datagram.end(), frame, frame + built);
            at += n + 1;
        }
        if (!datagram.empty())
            MXX_broadcast_event_proc(datagram.data(), int(datagram.size()));
        checkList();
    } else {
        const VirtualDeviceList devices =
            MXXNetSeeker::parseDeviceList(QByteArray(reinterpret_cast<const char *>(rest), length));
        for (auto it = devices.begin(); it != devices.end(); ++it)
            if (it.key().contains(' ') || it.value().contains(' ') || it.key().contains('|') || it.value().contains('|'))
                std::abort();
    }
    return 0;
}
