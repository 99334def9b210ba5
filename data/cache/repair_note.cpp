#include "data/cache/repair_note.h"

#include "base/file_steps.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>

namespace {

const QByteArray kFirstLine = "velox-repair-message 1\n";

QByteArray checksum(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

} // namespace

QString repairNoteName(const QString &cache)
{
    return cache + ".repair-message";
}

bool writeRepairNote(const QString &cache, const CacheCheck &check, const CacheRescue &moved)
{
    QByteArray body = kFirstLine;
    auto line = [&](const char *key, const QString &value) {
        body += QByteArray(key) + '=' + value.toUtf8().toPercentEncoding() + '\n';
    };
    auto number = [&](const char *key, qint64 value) { line(key, QString::number(value)); };
    line("words", check.words);
    line("detail", check.detail);
    // Beside the cache, as the note is: a folder copied elsewhere keeps it.
    line("movedTo", QFileInfo(moved.movedTo).fileName());
    number("carried", moved.carriedOver);
    number("unreadable", moved.unreadable);
    number("unsure", moved.unreadableMayBeUploaded);
    number("cutShort", moved.cutShort ? 1 : 0);
    number("pagesCutOff", moved.pagesCutOff);
    number("lostCutOff", moved.lostCutOff);
    number("cutOffEstimate", moved.cutOffEstimate);
    number("redone", moved.redone ? 1 : 0);
    body += "sha256=" + checksum(body) + '\n';

    const QString name = repairNoteName(cache);
    const QString part = name + ".new";
    QFile::remove(part);
    QFile f(part);
    const bool written = f.open(QIODevice::WriteOnly) && f.write(body) == body.size() && f.flush();
    f.close();
    if (!written || !syncToDisk(part)) {
        QFile::remove(part);
        return false;
    }
    QFile::remove(name); // an older note was told (or is replaced by what this repair owes)
    if (!QFile::rename(part, name)) {
        QFile::remove(part);
        return false;
    }
    return syncFolder(name);
}

RepairNote readRepairNote(const QString &cache)
{
    RepairNote note;
    const QString name = repairNoteName(cache);
    QFile::remove(name + ".new"); // cut off as it was written: never owed
    QFile f(name);
    if (!nameTaken(name))
        return note;
    note.present = true;
    // A note is a few hundred bytes; a longer one is none of ours.
    if (!f.open(QIODevice::ReadOnly) || f.size() > 64 * 1024)
        return note;
    note.bytes = f.readAll();
    const int sum = note.bytes.lastIndexOf("sha256=");
    if (!note.bytes.startsWith(kFirstLine) || sum < 0 ||
        note.bytes.mid(sum) != "sha256=" + checksum(note.bytes.left(sum)) + '\n')
        return note;
    QHash<QByteArray, QString> values;
    for (const QByteArray &l : note.bytes.left(sum).mid(kFirstLine.size()).split('\n')) {
        const int eq = l.indexOf('=');
        if (eq > 0)
            values.insert(l.left(eq), QString::fromUtf8(QByteArray::fromPercentEncoding(l.mid(eq + 1))));
    }
    bool ok = true;
    auto number = [&](const char *key) {
        bool read = false;
        const qint64 v = values.value(key).toLongLong(&read);
        ok = ok && read;
        return v;
    };
    const QString aside = QFileInfo(values.value("movedTo")).fileName();
    note.cache = QFileInfo(cache).absoluteFilePath();
    note.check.state = CacheCheck::State::Damaged;
    note.check.words = values.value("words");
    note.check.detail = values.value("detail");
    note.moved.movedAside = true;
    note.moved.movedTo = aside.isEmpty() ? QString() : QFileInfo(cache).absoluteDir().filePath(aside);
    note.moved.carriedOver = int(number("carried"));
    note.moved.unreadable = int(number("unreadable"));
    note.moved.unreadableMayBeUploaded = int(number("unsure"));
    note.moved.cutShort = number("cutShort") != 0;
    note.moved.pagesCutOff = number("pagesCutOff");
    note.moved.lostCutOff = int(number("lostCutOff"));
    note.moved.cutOffEstimate = int(number("cutOffEstimate"));
    note.moved.redone = number("redone") != 0;
    note.whole = ok && !aside.isEmpty();
    return note;
}

void removeRepairNote(const QString &cache, const QByteArray &bytes)
{
    const QString name = repairNoteName(cache);
    QFile f(name);
    if (!f.open(QIODevice::ReadOnly) || f.size() > 64 * 1024 || f.readAll() != bytes)
        return;
    f.close();
    QFile::remove(name);
    syncFolder(name);
}
