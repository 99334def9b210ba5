/*
 * Routes formatted messages to named levels, each with a display flag and an optional file stream,
 * and routes errors to stderr and a separate error file, all under one recursive mutex. A message
 * is formatted only when a redirect, the display or a file will take it. A leading numeric code is
 * then split off. The text goes first to the redirect callback, then to stdout or stderr if the
 * callback returns 0 and display is on, and then to the file. Levels naming the same path share
 * one stream, owned by the entry that opened it.
 */
#include "comm/log.h"
#include "comm/utils.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

// owner is 1 only on the entry that opened fd. Only that entry closes or reopens the stream;
// sharers just hold the pointer.
struct log_level {
    char name[LOG_LEVEL_NAME_SIZE];
    char path[LOG_PATH_SIZE];
    int display;
    FILE *fd;
    int owner;
};

// Configuration happens before connections start, but writers run on many
// threads; a lock keeps a late reconfiguration from tearing a write.
std::recursive_mutex lock;
log_level levels[LOG_MAX_LEVELS];
int levels_num = 0;
FILE *error_fd = nullptr;
// Path of the last successful error-file open, reused by log_reinit.
char error_fname[LOG_PATH_SIZE];
int error_display = 0;
log_redirect_fn redirect_output = nullptr;
std::atomic<int> log_num_errors{0};

// Cuts to size-1 characters and always terminates; a null src becomes empty. For example, a
// 30-character name in the 20-byte name field keeps 19.
void copy_cut(char *dst, size_t size, const char *src)
{
    snprintf(dst, size, "%s", src ? src : "");
}

void stamp(FILE *fd)
{
    char buf[32];
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    strftime(buf, sizeof buf, "%d/%m/%Y %H:%M:%S", &local);
    fputs(buf, fd);
}

// The redirect callback is called without the log's lock: a callback that
// takes a lock of its own, while a thread holding that lock reconfigures the
// log, would otherwise deadlock with the writer.
log_redirect_fn current_redirect()
{
    std::lock_guard<std::recursive_mutex> g(lock);
    return redirect_output;
}

// The display flag and stream of a level; for several of one name the last
// wins. No name: display on, no stream. Caller holds the lock.
void find_level(const char *level, int *display, FILE **fd)
{
    *display = level ? 0 : 1;
    *fd = nullptr;
    if (!level)
        return;
    for (int i = 0; i < levels_num; ++i) {
        if (strcmp(levels[i].name, level) == 0) {
            *display = levels[i].display;
            *fd = levels[i].fd;
        }
    }
}

// The lock is released around formatting and the redirect call, then taken again for the file. A
// null level may still print but never writes a file. Example: "7:done\n" on a shown, filed level
// gives code 7; if redirect(level, 7, "done\n") returns 0, "done\n" is printed, then the file gets
// a stamp, a space and the text.
void write_message(const char *level, bool with_stamp, const char *format, va_list ap)
{
    int display;
    FILE *fd;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        find_level(level, &display, &fd);
    }
    log_redirect_fn redirect = current_redirect();
    // Nobody reads the message (no redirect, not shown, no file): the
    // formatting, the dearest part on busy trace paths, is skipped.
    if (!redirect && !display && !fd)
        return;
    char message[LOG_MESSAGE_SIZE];
    vsnprintf(message, sizeof message, format, ap); // cut when longer
    const char *text;
    int code = log_split_code(message, &text);
    // A non-zero redirect result suppresses only the console print, not the file write below.
    if ((!redirect || redirect(level, code, text) == 0) && display) {
        fprintf(stdout, "%s", text);
        fflush(stdout);
    }
    if (!level)
        return;
    // The stream is looked up again: it may have been closed meanwhile.
    std::lock_guard<std::recursive_mutex> g(lock);
    find_level(level, &display, &fd);
    if (fd) {
        if (with_stamp) {
            stamp(fd);
            fputc(' ', fd);
        }
        fputs(text, fd);
        fflush(fd);
    }
}

// Append mode writes a newline first so a new session starts on a fresh line; "w" truncates.
FILE *open_log(const char *path, int append)
{
    FILE *fd = fopen(path, append ? "a" : "w");
    if (fd && append) {
        fputs("\n", fd);
        fflush(fd);
    }
    return fd;
}

} // namespace

// Trace: in " -12:lost" the colon is found at index 4, the space is skipped, and '-' is followed
// by a digit, so strtol gives -12 and text points at "lost". "abc:x", and a first colon past index
// 63, both return 0.
int log_split_code(const char *message, const char **text)
{
    *text = message;
    const char *colon = nullptr;
    for (int i = 0; i < 64 && message[i]; ++i) {
        if (message[i] == ':') {
            colon = message + i;
            break;
        }
    }
    if (!colon)
        return 0;
    const char *p = message;
    while (p < colon && isspace(static_cast<unsigned char>(*p)))
        ++p;
    const char *num = p;
    if (p < colon && (*p == '-' || *p == '+'))
        ++p;
    if (p >= colon || !isdigit(static_cast<unsigned char>(*p)))
        return 0;
    // strtol stops at the first non-digit, so "5x:y" gives 5. Values outside int are clamped, e.g.
    // "99999999999:" gives INT_MAX.
    long v = strtol(num, nullptr, 10);
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    *text = colon + 1;
    return static_cast<int>(v);
}

namespace {

// Reported after the log's lock is released (log_error calls the redirect).
void report_open_failure(const char *path, int err)
{
    log_error("Error opening logfile '%s': %s\n", path, strerror(err));
}

} // namespace

// A stream already open on the same non-empty path is reused without ownership. Otherwise a file
// is opened only when to_file is set, and with neither the level only displays. On failure nothing
// is added, and the error is reported after the lock is released.
int log_addlevel(const char *name, int to_file, int display, int append, int /*reserved*/, const char *path)
{
    log_level entry{};
    copy_cut(entry.name, sizeof entry.name, name);
    copy_cut(entry.path, sizeof entry.path, path);
    entry.display = display;
    int err = 0;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        if (levels_num >= LOG_MAX_LEVELS) {
            err = -1;
        } else {
            for (int i = 0; i < levels_num && entry.path[0]; ++i) {
                if (levels[i].fd && strcmp(levels[i].path, entry.path) == 0) {
                    entry.fd = levels[i].fd; // shared, not owned
                    break;
                }
            }
            if (!entry.fd && to_file) {
                entry.fd = open_log(entry.path, append);
                if (!entry.fd)
                    err = errno ? errno : EIO;
                entry.owner = 1;
            }
            if (!err) {
                levels[levels_num++] = entry;
                utils_unbuff();
                return 0;
            }
        }
    }
    if (err < 0)
        log_error("Too many log levels, '%s' not added\n", name ? name : "");
    else
        report_open_failure(entry.path, err);
    return -1;
}

int log_setlevel(const char *name, int display)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    for (int i = 0; i < levels_num && name; ++i) {
        if (strcmp(levels[i].name, name) == 0) {
            levels[i].display = display;
            return 0;
        }
    }
    return -1;
}

// The new file is opened before the old one closes, so a failed open keeps the previous target and
// display flag. to_file 0 closes the current file and leaves errors display-only.
int log_seterror(int to_file, int display, int append, int /*reserved*/, const char *path)
{
    char p[LOG_PATH_SIZE];
    copy_cut(p, sizeof p, path);
    int err = 0;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        FILE *fd = nullptr;
        if (to_file) {
            fd = open_log(p, append);
            if (!fd)
                err = errno ? errno : EIO;
            else
                copy_cut(error_fname, sizeof error_fname, p);
        }
        if (!err) {
            if (error_fd)
                fclose(error_fd);
            error_fd = fd;
            error_display = display;
            utils_unbuff();
            return 0;
        }
    }
    report_open_failure(p, err);
    return -1;
}

void log_redirect(log_redirect_fn fn)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    redirect_output = fn;
}

void log_write(const char *level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    write_message(level, true, format, ap);
    va_end(ap);
}

void log_append(const char *level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    write_message(level, false, format, ap);
    va_end(ap);
}

void log_error(const char *format, ...)
{
    log_num_errors++;
    char message[LOG_MESSAGE_SIZE];
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof message, format, ap);
    va_end(ap);

    const char *text;
    int code = log_split_code(message, &text);
    log_redirect_fn redirect = current_redirect();
    int display;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        display = error_display;
    }
    // The file line is a stamp, a colon and the text, without the space log_write puts there.
    if ((!redirect || redirect("ERROR", code, text) == 0) && display) {
        fprintf(stderr, "%s", text);
        fflush(stderr);
    }
    std::lock_guard<std::recursive_mutex> g(lock);
    if (error_fd) {
        stamp(error_fd);
        fputc(':', error_fd);
        fputs(text, error_fd);
        fflush(error_fd);
    }
}

// Only owners close, so a shared stream closes once. Every fd is cleared, and log_reinit skips
// entries without one, so the levels stay display-only until reconfigured.
int log_close(void)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    for (int i = 0; i < levels_num; ++i) {
        if (levels[i].owner && levels[i].fd)
            fclose(levels[i].fd);
        levels[i].fd = nullptr;
        levels[i].owner = 0;
    }
    if (error_fd)
        fclose(error_fd);
    error_fd = nullptr;
    return 0;
}

// Each owned stream is closed and reopened in append mode, and every entry holding the old pointer
// is moved to the new one. The first failure stops the loop: that owner loses ownership, its
// sharers get a null stream, and the error file is not reopened.
int log_reinit(void)
{
    char failed[LOG_PATH_SIZE];
    int err = 0;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        for (int i = 0; i < levels_num && !err; ++i) {
            if (!levels[i].owner || !levels[i].fd)
                continue;
            FILE *old = levels[i].fd;
            fclose(old);
            FILE *fd = fopen(levels[i].path, "a");
            if (!fd)
                err = errno ? errno : EIO;
            // Levels sharing the stream follow the owner to the new one.
            for (int j = 0; j < levels_num; ++j) {
                if (levels[j].fd == old)
                    levels[j].fd = fd;
            }
            if (!fd) {
                levels[i].owner = 0;
                copy_cut(failed, sizeof failed, levels[i].path);
            }
        }
        if (!err && error_fd) {
            fclose(error_fd);
            error_fd = fopen(error_fname, "a");
            if (!error_fd) {
                err = errno ? errno : EIO;
                copy_cut(failed, sizeof failed, error_fname);
            }
        }
        if (!err)
            return 0;
    }
    report_open_failure(failed, err);
    return -1;
}

int log_error_count(void)
{
    return log_num_errors;
}

void log_reset(void)
{
    // The lock is recursive, so log_close can take it again here; the error count is not reset.
    std::lock_guard<std::recursive_mutex> g(lock);
    log_close();
    levels_num = 0;
    error_display = 0;
    error_fname[0] = 0;
    redirect_output = nullptr;
}
