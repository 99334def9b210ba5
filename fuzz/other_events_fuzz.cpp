// Event payloads of the meters M15 and M16, the FPGA probe M38 and the text
// channel: any data builds a spectrum or a message, or nothing, without
// reading past it; what is built holds no more than the data carried.
#include "protocols/meters/m15_protocol.h"
#include "protocols/meters/m16_protocol.h"
#include "protocols/meters/m38_protocol.h"
#include "protocols/meters/mch_comm.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly the input, so a read past it is caught.
    const std::vector<unsigned char> bytes(data, data + size);
    const int n = int(size);
    const unsigned char *p = bytes.data();
    const QVariant m15 = detail::M15_spectrum_payload(p, n);
    if (m15.isValid() && m15.value<std::shared_ptr<Spectrum>>()->channels() != 256)
        std::abort();
    const QVariant m16 = detail::M16_spectrum_payload(p, n);
    if (m16.isValid() && 22 + 2 * m16.value<std::shared_ptr<Spectrum>>()->channels() > n)
        std::abort();
    QVariant spectrum, spectrum256;
    detail::M38_spectrum_payloads(p, n, &spectrum, &spectrum256);
    MCH_message message;
    if (MCH_message_from_data(p, n, &message) == 0 && MCH_text_length(message) > MCH_TEXT_SIZE)
        std::abort();
    return 0;
}
