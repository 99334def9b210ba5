#pragma once
// Level-based logging of the communication library and the analysis
// library. A message of the form "<code>:<text>" carries a numeric message
// code (for example a connection id); the code is split off before the text
// is printed or handed to the redirect callback.

#include <cstdarg>

#define LOG_MAX_LEVELS 25
#define LOG_LEVEL_NAME_SIZE 20  // 19 characters + zero
#define LOG_PATH_SIZE 256       // 255 characters + zero
#define LOG_MESSAGE_SIZE 10000  // longer messages are cut

// Non-zero result: the callback handled the message, nothing is printed.
typedef int (*log_redirect_fn)(const char *level, int code, const char *text);

// 0, or -1 when the file cannot be opened or the table is full.
int log_addlevel(const char *name, int to_file, int display, int append, int reserved, const char *path);
int log_setlevel(const char *name, int display);
int log_seterror(int to_file, int display, int append, int reserved, const char *path);
void log_redirect(log_redirect_fn fn);

void log_write(const char *level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void log_append(const char *level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void log_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

int log_close(void);
int log_reinit(void);

// Number of log_error calls since start.
int log_error_count(void);

// Splits "<code>:<text>": the code when the part before the first colon
// (looked for in the first 64 characters) starts with a decimal integer,
// else 0 with *text = message.
int log_split_code(const char *message, const char **text);

// Forgets every level, the error target and the redirect, closing streams;
// the initial state. For tests and shutdown.
void log_reset(void);
