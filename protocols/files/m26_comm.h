#pragma once
// Command set of the instrument M26: one function per device file, each one
// transfer of the M23 layer (chunk limit 65535, file arguments 0 unless
// said), returning its result: 0 success, M23_E_OPERATION, a refused
// operation's status, or M23_E_TRANSFER (also when a fixed-size record came
// back shorter than the record). The wait flag goes to the chunk commands.

#include "mxx/mxx_frame.h"
#include "protocols/files/m23_comm.h"
#include "protocols/files/m26_records.h"

#include <cstdint>

int M26_read_status(int conn, M26_status *status, int wait);
int M26_read_params(int conn, M26_params *params, int wait);
int M26_write_params(int conn, const M26_params *params, int wait);
int M26_read_mca_params(int conn, M26_mca_params *params, int wait);
int M26_write_mca_params(int conn, const M26_mca_params *params, int wait);
// A spectrum file: channels x width values behind its 32-byte header.
int M26_read_spect(int conn, const char *path, void *buf, int channels, int width, int wait);
int M26_set_stab(int conn, int state, int wait);
int M26_get_stab(int conn, int *state, int wait);
int M26_stab_log_clear(int conn, int wait);
// The four words of the log information, cleared first: word 8 into a,
// word 0 into b, word 4 into c, word 12 into d.
int M26_stab_log_info(int conn, uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d, int wait);
// Fills the first 2136 bytes of entry with record (index, base).
int M26_stab_log_read(int conn, uint32_t index, uint32_t base, M26_stab_log_entry *entry, int wait);

// Host-side energy calibration from two wanted and two measured positions:
// a new offset (1/64 channel), gain (8192 = 1.0) and, when the gain would
// leave 0.95..1.05, a new high voltage (hvChanged 1). 0; -1 with nothing
// changed when the positions give no finite result (equal measured
// positions, a root of a negative number, values beyond the fields).
int M26_energy_calib(float want1, float want2, float meas1, float meas2, float exponent, unsigned short *hv,
                     short *offset, short *gain, int *hvChanged);

// The device files of the functions above.
extern const M23_file_def M26_files[11];

// The service set's serial-number request, twice, not waiting: the sum of
// the two results.
int M26_probe(int id);
// Identification test: see protocols/mdd_comm.h for the order in which tests run.
int M26_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
