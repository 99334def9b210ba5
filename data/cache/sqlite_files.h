#pragma once
// How the program reads the cache's SQLite files (the database, its
// "-wal" and its "-shm") by hand.
//
// The rule: while a connection of this process may have one of them open,
// nothing of ours opens that file with a descriptor of its own. POSIX
// advisory locks belong to the process and the file, and the close of ANY
// descriptor of a file drops every lock the process holds on it. SQLite
// keeps its locks on those files for as long as a connection lives (the
// shared lock on the database in WAL mode, the one on the index that says
// a connection is there); once they are gone, a reader beside the program
// (the sqlite3 shell, a backup tool) takes itself for the last user at its
// close, copies the log into the file and deletes the log and its index
// that the program still writes to: from then on every commit goes into a
// deleted file, lost at a crash.
//
// So a read goes through SQLite's own open file (SqliteFiles below), which
// SQLite shares among the connections of the process with its locks; a read
// with a descriptor of our own is made only while no connection of the
// process has the file open (the start's pass beside the file, before the
// cache is opened), which openInThisProcess() looks at first.
#include <QByteArray>
#include <QString>

struct sqlite3;
struct sqlite3_file;

class SqliteFiles
{
public:
    // The files of an open connection, which must outlive this object.
    explicit SqliteFiles(sqlite3 *db);
    // The files of `file` on a read-only connection of its own (SQLite
    // shares the file's descriptor and locks with any other connection of
    // the process). With withLog the connection reads the database's
    // header, which opens its log and the log's index where it is in WAL
    // mode; its close leaves the log as it is.
    enum class Log { Without, With };
    explicit SqliteFiles(const QString &file, Log withLog = Log::Without);
    ~SqliteFiles();
    SqliteFiles(SqliteFiles &&other) noexcept;
    SqliteFiles(const SqliteFiles &) = delete;
    SqliteFiles &operator=(const SqliteFiles &) = delete;
    SqliteFiles &operator=(SqliteFiles &&) = delete;

    sqlite3 *connection() const { return m_db; }
    enum class Which { Database, Log };
    // Whether the connection has that file open now: the log only while
    // the connection is in WAL mode.
    bool has(Which which) const;
    // Its size in bytes; -1 when it is not open.
    qint64 size(Which which) const;
    // `length` bytes from `at`; false when they cannot be read whole.
    bool read(Which which, qint64 at, char *into, qint64 length) const;
    // The first `length` bytes (at most 32 KB) of the log's index, as
    // SQLite has it mapped for the connection; empty without a log.
    QByteArray logIndex(int length) const;

private:
    sqlite3_file *file(Which which) const;

    sqlite3 *m_db = nullptr;
    bool m_own = false;
};

// Whether a descriptor of this process has `path` open (the same file,
// under any name): then no descriptor of our own may be opened on it.
bool openInThisProcess(const QString &path);
