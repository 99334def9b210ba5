#pragma once
// Instruments that keep their data as device files (M26, M32, M48) as the
// emulator plays them: a file store and a data buffer behind the M23
// transfer commands. A write fills the buffer in chunks and only its commit
// stores the file, so a transfer broken off leaves the file as it was. Every
// transfer is followed through: a command that belongs to no transfer in
// progress, or a new transfer started before the last one ended, is printed
// as "interleave ...".

#include "tests/emulator/personality.h"

#include <map>
#include <string>

namespace emu {

struct FilesOptions {
    char model = '8';            // serial letter: '8' M26, 'D' M32, 'T' M48
    uint32_t buffer_size = 65536; // the data buffer: most bytes one write carries
    uint32_t write_chunk = 4096; // largest chunk one 8403 takes
    uint32_t read_chunk = 4096;  // largest chunk one 8404 delivers
    uint32_t short_read = 0;     // > 0: an 8404 answer delivers at most this many bytes
    uint32_t short_write = 0;    // > 0: an 8403 answer takes at most this many bytes
    uint32_t ident = 1;          // M26: the status word at offset 4 (the serial number)
    int fail_write_chunk = 0;    // > 0: that chunk of every write (1 the first) takes nothing
    int fail_read_chunk = 0;     // > 0: that chunk of every read delivers nothing
};

class FilesPersonality : public Personality
{
public:
    explicit FilesPersonality(const FilesOptions &o);
    const MXX_cmd_def *lookup(unsigned id, unsigned word, int request_size, int *score) const override;
    Reply answer(const MXX_cmd_def &cmd, const unsigned char *data, int n) override;
    void tick(const std::function<void(unsigned id, const Bytes &data)> &send) override;
    char letter() const override { return m_o.model; }

    // Whether a command id is one of the model's (of any request size).
    bool knows(unsigned id) const override;
    // The bytes of a file the store makes up when nothing was written to it.
    static Bytes madeUp(const std::string &name, uint32_t arg1, uint32_t arg2, uint32_t size);

private:
    Reply fileOp(const unsigned char *data, int n);
    Reply writeChunk(const unsigned char *data, int n);
    Reply readChunk(const unsigned char *data, int n);
    Reply plain(const MXX_cmd_def &cmd, const unsigned char *data, int n);
    // The file an open for reading finds; false when there is none.
    bool find(const std::string &name, uint32_t arg1, uint32_t arg2, Bytes &content) const;
    void setStatusWord(int offset, uint32_t value);

    FilesOptions m_o;
    std::map<std::string, Bytes> m_files; // by name, or "name#arg1" for files kept per index
    Bytes m_buffer;
    bool m_writing = false;              // buffer information given, not yet committed
    Bytes m_reading;                     // the file open for reading
    uint32_t m_read_at = 0;
    bool m_read_open = false;
    uint32_t m_ticks = 0;
    int m_chunks = 0;                    // chunks of the write or read under way
    std::map<unsigned, Bytes> m_plain;   // plain commands: what a get reads back
};

} // namespace emu
