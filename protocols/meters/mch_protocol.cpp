/*
 * Connects the text channel to the Qt layer. bind() hooks frame MCH_FRAME_ID to MCHEventMessage,
 * which decodes each frame into an MCH_message and posts it to the device object as a QVariant.
 * receiveData() turns that record into the message() signal. sendMessage() builds a record from
 * the UTF-8 text and writes it with MCH_send_msg.
 */
#include "protocols/meters/mch_protocol.h"

#include "mxx/mxx_event_gen.h"
#include "protocols/meters/mch_comm.h"

#include <cstring>

namespace detail {

int MCHEventMessage(int, MXX_connection *, const MXX_frame *frame, void *user)
{
    MCH_message message;
    // A frame with no user pointer or too short for the length field is dropped; the handler
    // returns 0 either way.
    if (user && MCH_message_from_data(MXX_frame_data(frame), MXX_frame_data_size(frame), &message) == 0)
        MXX_post_payload(user, MXX_TYPE_MCH, QVariant::fromValue(message));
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
    // The cut counts bytes, not characters, so a multi-byte UTF-8 character can be split at 4092.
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
    // MCH_text_length bounds the decode, so a -1 length stops at the first zero byte.
    emit this->message(QString::fromUtf8(reinterpret_cast<const char *>(message.text), MCH_text_length(message)));
    return true;
}
