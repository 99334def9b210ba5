/*
 * Connects the text channel to the Qt layer. bind() hooks frame MCH_FRAME_ID to MCHEventMessage,
 * which decodes the frame inline into an MCH_message and posts it under type 254. receiveData()
 * turns that record into the message() signal, sized by MCH_text_length. sendMessage() encodes the
 * text as UTF-8, cuts it to the text field and writes the record with MCH_send_msg.
 */
#include "protocols/other/mch_protocol.h"

#include "mxx/mxx_event_gen.h"
#include "protocols/other/mch_comm.h"

#include <algorithm>
#include <cstring>

namespace detail {

int MCHEventMessage(int, MXX_connection *, const MXX_frame *frame, void *user)
{
    const int size = MXX_frame_data_size(frame);
    // A frame with no user pointer or fewer than 4 bytes cannot carry a length, so it is dropped;
    // the handler returns 0 either way.
    if (!user || size < 4)
        return 0;
    const unsigned char *data = MXX_frame_data(frame);
    MCH_message message;
    std::memset(&message, 0, sizeof message);
    // The length is read little-endian and reinterpreted as signed, so 0xFFFFFFFF gives -1.
    int length = int32_t(mxx_le::get_u32(data));
    int text = MCH_TEXT_SIZE;
    if (length != -1) {
        // A length of 5000 becomes 4092 and -7 becomes 0; -1 keeps its meaning and copies the
        // whole field.
        length = std::clamp(length, 0, int(MCH_TEXT_SIZE));
        text = length;
    }
    message.length = length;
    // Using size - 4 keeps the copy within the data that arrived; the memset leaves the missing
    // text bytes zero.
    std::memcpy(message.text, data + 4, size_t(std::min(text, size - 4)));
    // 254 is the value this class's type() returns.
    MXX_post_payload(user, 254, QVariant::fromValue(message));
    return 0;
}

} // namespace detail

MCHProtocol::MCHProtocol() { qRegisterMetaType<MCH_message>("MCH_message"); }

void MCHProtocol::bind(int handle, QThread *)
{
    Protocol::bind(handle, nullptr);
    MXX_hook_async_event(handle, MCH_FRAME_ID, detail::MCHEventMessage);
}

bool MCHProtocol::sendMessage(const QString &msg) const
{
    if (msg.isEmpty())
        return false;
    const QByteArray utf8 = msg.toUtf8();
    MCH_message message;
    std::memset(&message, 0, sizeof message);
    // The cut counts bytes, so a multi-byte UTF-8 character can be split at 4092.
    const int n = std::min(int(utf8.size()), int(MCH_TEXT_SIZE));
    message.length = n;
    std::memcpy(message.text, utf8.constData(), size_t(n));
    return MCH_send_msg(handle(), &message) == 0;
}

bool MCHProtocol::receiveData(QVariant &data)
{
    if (!data.canConvert<MCH_message>())
        return false;
    const MCH_message message = data.value<MCH_message>();
    emit this->message(QString::fromUtf8(reinterpret_cast<const char *>(message.text), MCH_text_length(message)));
    return true;
}
