/*
 * Runs a private PostgreSQL cluster by starting the installed server tools through QProcess.
 * start() checks the temporary folder and the binaries, hands the folder to user postgres when the
 * effective user is root, runs initdb, appends listen, port and durability settings to
 * postgresql.conf, and then calls restart(), which is where pg_ctl start runs and m_running
 * becomes true. stop() and the destructor shut it down through pg_ctl, and psql()/psqlFile()
 * connect through the socket folder as the fixed superuser. Every tool call goes through run(),
 * which wraps the server's own tools in runuser when running as root.
 */
#include "pg_test_server.h"

#include <QDir>
#include <QStringList>

#include <algorithm>
#include <QFile>
#include <QProcess>
#include <QTextStream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velox_test {

int freeLoopbackPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

PgTestServer::PgTestServer() : PgTestServer(Options{}) {}

namespace {
// As root the folder goes to user postgres, who must be able to reach it:
// /tmp rather than a TMPDIR that may be private to root.
QString serverTempDir()
{
    // The trailing XXXXXX is the pattern QTemporaryDir replaces with random characters when it
    // creates the folder.
    return (::geteuid() == 0 ? QString("/tmp") : QDir::tempPath()) + "/velox-pg-XXXXXX";
}
} // namespace

PgTestServer::PgTestServer(Options options) : m_options(options), m_dir(serverTempDir()) {}

PgTestServer::~PgTestServer()
{
    // An immediate stop aborts without waiting for sessions, so teardown does not hang on open
    // clients; afterwards m_dir's destructor removes the folder.
    if (m_running)
        stop("immediate");
}

QString PgTestServer::binDir()
{
    const QByteArray env = qgetenv("VELOX_PG_BIN");
    if (!env.isEmpty())
        return QString::fromLocal8Bit(env);
    // Version folders are sorted numerically, highest first, so "16" comes before "9"; a name that
    // is not a number sorts as 0. The first one that holds bin/initdb wins, and an empty string
    // means none was found.
    QDir root("/usr/lib/postgresql");
    QStringList versions = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    std::sort(versions.begin(), versions.end(),
              [](const QString &a, const QString &b) { return a.toInt() > b.toInt(); });
    for (const QString &v : versions)
        if (QFile::exists(root.filePath(v + "/bin/initdb")))
            return root.filePath(v + "/bin");
    return {};
}

QString PgTestServer::bin(const QString &name) const
{
    return binDir() + "/" + name;
}

bool PgTestServer::run(const QStringList &command, bool asServerUser, QString *output, QString *error,
                       int timeoutMs)
{
    QStringList args = command;
    QString program = args.takeFirst();
    // The server refuses to run as root: drop to postgres for its own tools.
    if (asServerUser && ::geteuid() == 0) {
        // For example, {"/x/initdb", "-D", d} becomes runuser -u postgres -- /x/initdb -D d.
        args = QStringList{"-u", "postgres", "--", program} + args;
        program = "runuser";
    }
    QProcess p;
    p.setProgram(program);
    p.setArguments(args);
    p.setWorkingDirectory(m_dir.path());
    p.start();
    // A timeout in either wait leaves finished false, so the call counts as failed even when the
    // tool would have succeeded later.
    const bool finished = p.waitForStarted(timeoutMs) && p.waitForFinished(timeoutMs);
    const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    if (output)
        *output = out;
    // Success needs a finished run, a normal exit and exit code 0. On failure the message joins
    // the command line, stderr, stdout and QProcess's own error string.
    const bool ok = finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok && error)
        *error = program + " " + args.join(' ') + ": " + err + out + p.errorString();
    return ok;
}

bool PgTestServer::start(QString *error)
{
    if (!m_dir.isValid()) {
        if (error)
            *error = "cannot create a temporary folder";
        return false;
    }
    if (binDir().isEmpty()) {
        if (error)
            *error = "PostgreSQL server binaries not found (install postgresql or set VELOX_PG_BIN)";
        return false;
    }
    // initdb and the server run as postgres, so they must own the folder they write into.
    if (::geteuid() == 0) {
        const passwd *pw = ::getpwnam("postgres");
        if (!pw || ::chown(QFile::encodeName(m_dir.path()).constData(), pw->pw_uid, pw->pw_gid) != 0) {
            if (error)
                *error = "cannot hand the temporary folder to user postgres";
            return false;
        }
    }
    const QString data = m_dir.filePath("data");
    // -N skips fsync while initdb writes the files. Socket connections are trusted without a
    // password, while TCP connections need SCRAM authentication.
    if (!run({bin("initdb"), "-D", data, "-U", superUser(), "-E", "UTF8", "--no-locale", "-N",
              "--auth-local=trust", "--auth-host=scram-sha-256"},
             true, nullptr, error))
        return false;
    // If no port can be found this is 0, and that 0 is still written to the configuration.
    m_port = freeLoopbackPort();
    {
        QFile conf(data + "/postgresql.conf");
        if (!conf.open(QIODevice::Append | QIODevice::Text)) {
            if (error)
                *error = "cannot write postgresql.conf";
            return false;
        }
        QTextStream out(&conf);
        // Appended lines override earlier ones, because the last occurrence of a setting in
        // postgresql.conf wins. The socket goes into the temporary folder, which is what psql's -h
        // with a path connects to.
        out << "\nlisten_addresses = '127.0.0.1'\n"
            << "port = " << m_port << "\n"
            << "unix_socket_directories = '" << m_dir.path() << "'\n"
            << "max_connections = 50\n";
        if (m_options.durable)
            out << "fsync = on\nsynchronous_commit = on\nfull_page_writes = on\n";
        else
            out << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n";
    }
    return restart(error);
}

bool PgTestServer::restart(QString *error)
{
    const QString data = m_dir.filePath("data");
    // -w waits up to 60 seconds (-t) until the server accepts connections; the server's output
    // goes to server.log in the temporary folder.
    if (!run({bin("pg_ctl"), "-D", data, "-l", m_dir.filePath("server.log"), "-w", "-t", "60", "start"},
             true, nullptr, error))
        return false;
    m_running = true;
    return true;
}

bool PgTestServer::stop(const QString &mode)
{
    // Stopping a server that is not running succeeds at once. When pg_ctl fails, m_running stays
    // true, so the destructor tries again with an immediate stop.
    if (!m_running)
        return true;
    const bool ok = run({bin("pg_ctl"), "-D", m_dir.filePath("data"), "-m", mode, "-w", "-t", "60", "stop"},
                        true, nullptr, nullptr);
    if (ok)
        m_running = false;
    return ok;
}

bool PgTestServer::psql(const QString &database, const QString &sql, QString *output, QString *error)
{
    // -X skips .psqlrc, and -A -t give unaligned rows without headers. ON_ERROR_STOP turns an SQL
    // error into a non-zero exit that run() reports. This runs as the current user, not through
    // runuser.
    return run({bin("psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", m_dir.path(), "-p",
                QString::number(m_port), "-U", superUser(), "-d", database, "-c", sql},
               false, output, error);
}

bool PgTestServer::psqlFile(const QString &database, const QString &file, QString *error)
{
    return run({bin("psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", m_dir.path(), "-p",
                QString::number(m_port), "-U", superUser(), "-d", database, "-f", file},
               false, nullptr, error);
}

} // namespace velox_test
