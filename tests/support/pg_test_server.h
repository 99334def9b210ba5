#pragma once
// A throwaway PostgreSQL server for tests and benchmarks: initdb into a
// temporary folder (as user postgres when running as root), listening on
// 127.0.0.1 on a free port with its socket in that folder. The system
// cluster, if any, is never touched.
#include <QString>
#include <QTemporaryDir>

namespace velox_test {

class PgTestServer
{
public:
    struct Options {
        // fsync, synchronous commit and full page writes on, so that a
        // commit survives a crash (kill tests, benchmarks); off makes
        // other tests faster.
        bool durable = false;
    };

    PgTestServer();
    explicit PgTestServer(Options options);
    ~PgTestServer();
    PgTestServer(const PgTestServer &) = delete;
    PgTestServer &operator=(const PgTestServer &) = delete;

    // initdb and start; false with *error set when anything fails.
    bool start(QString *error = nullptr);
    // Stops the server ("fast" ends sessions; "immediate" aborts).
    bool stop(const QString &mode = "fast");
    // Starts the stopped server again on the same port.
    bool restart(QString *error = nullptr);
    bool running() const { return m_running; }

    int port() const { return m_port; }
    QString host() const { return "127.0.0.1"; }
    QString socketDir() const { return m_dir.path(); }
    // Superuser, reachable without password through the socket folder.
    QString superUser() const { return "postgres"; }

    // Runs SQL through psql as the superuser; *output gets unaligned rows.
    bool psql(const QString &database, const QString &sql, QString *output = nullptr,
              QString *error = nullptr);
    bool psqlFile(const QString &database, const QString &file, QString *error = nullptr);

    // Folder of the server binaries (VELOX_PG_BIN or the newest installed).
    static QString binDir();

private:
    bool run(const QStringList &command, bool asServerUser, QString *output, QString *error,
             int timeoutMs = 120000);
    QString bin(const QString &name) const;

    Options m_options;
    QTemporaryDir m_dir;
    int m_port = 0;
    bool m_running = false;
};

// A free TCP port on 127.0.0.1 (free when asked; bind soon).
int freeLoopbackPort();

} // namespace velox_test
