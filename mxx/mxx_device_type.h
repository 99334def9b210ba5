#pragma once
// Device type codes: what identification yields, what each protocol class's
// type() returns and what its decoders post with their payloads. The numbers
// are the instruments' own and never change.

enum MXX_device_type {
    MXX_TYPE_NONE = 0,  // not identified
    MXX_TYPE_M15 = 1,
    MXX_TYPE_M16 = 2,
    MXX_TYPE_M17 = 3,   // the service command set only
    MXX_TYPE_M18 = 4,
    MXX_TYPE_M20 = 5,
    MXX_TYPE_M22 = 6,
    MXX_TYPE_M23 = 7,   // protocol base of M26 and M48; never identified
    MXX_TYPE_M24 = 8,
    MXX_TYPE_M26 = 9,
    MXX_TYPE_M21 = 10,
    MXX_TYPE_M28 = 11,
    MXX_TYPE_M30 = 12,
    MXX_TYPE_M32 = 13,
    MXX_TYPE_M34 = 14,
    MXX_TYPE_M36 = 15,
    MXX_TYPE_M38 = 16,
    MXX_TYPE_M40 = 17,  // the spectrometer unit
    MXX_TYPE_M41 = 18,  // the radio modem
    MXX_TYPE_M58 = 20,
    MXX_TYPE_M56 = 21,
    MXX_TYPE_M50 = 22,
    MXX_TYPE_M55 = 22,  // shares M50's code
    MXX_TYPE_M52 = 23,
    MXX_TYPE_M51 = 24,
    MXX_TYPE_M60 = 26,
    MXX_TYPE_M48 = 72,
    MXX_TYPE_MCH = 254, // the text-message channel; never identified
    MXX_TYPE_MVD = 255  // the legacy identification pair
};

// The spectrometer unit and the radio modem as the main window tells them
// apart. Beside their own codes (17, 18) the window also takes 14 and 15 for
// the unit and the modem, although identification gives those to the
// handheld M34 and M36: a connected M34 is driven as the unit, an M36 as the
// modem. This is the window's established behaviour and is kept on purpose.
inline bool MXX_is_unit_type(int type) { return type == MXX_TYPE_M40 || type == MXX_TYPE_M34; }
inline bool MXX_is_modem_type(int type) { return type == MXX_TYPE_M41 || type == MXX_TYPE_M36; }
