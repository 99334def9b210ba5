#include "data/cache/repair_note.h"

#include "base/file_steps.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>

#include <cstdio>
#include <mutex>

namespace {

const QByteArray kFirstLine = "velox-repair-message 1\n";
const QByteArray kOwedFirstLine = "velox-owed-messages 1\n";
// A repair's note is a few hundred bytes, the owed messages a few
// thousand; a larger file is none of ours.
const qint64 kRepairNoteMost = 64 * 1024;
const qint64 kOwedNoteMost = 1024 * 1024;

QByteArray checksum(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// Written under another name, synced, put in place of the note in one
// rename and the folder synced: the note is there whole, as before or as
// now.
bool writeNote(const QString &name, const QByteArray &body)
{
    const QString part = name + ".new";
    QFile::remove(part);
    QFile f(part);
    const bool written = f.open(QIODevice::WriteOnly) && f.write(body) == body.size() && f.flush();
    f.close();
    if (!written || !syncToDisk(part) || std::rename(QFile::encodeName(part).constData(),
                                                     QFile::encodeName(name).constData()) != 0) {
        QFile::remove(part);
        return false;
    }
    return syncFolder(name);
}

// The note's bytes; false when there is none, or none of ours to read.
bool readNote(const QString &name, qint64 most, QByteArray *bytes)
{
    QFile f(name);
    if (!f.open(QIODevice::ReadOnly) || f.size() > most)
        return false;
    *bytes = f.readAll();
    return true;
}

void removeNote(const QString &name, qint64 most, const QByteArray &bytes)
{
    QByteArray now;
    if (!readNote(name, most, &now) || now != bytes)
        return;
    QFile::remove(name);
    syncFolder(name);
}

const char *kindKey(ToldKind kind)
{
    return kind == ToldKind::Information ? "information" : kind == ToldKind::Warning ? "warning" : "error";
}

QByteArray owedLine(const QByteArray &entry)
{
    return entry + " sha256=" + checksum(entry) + '\n';
}

std::mutex owedLock; // a pass left running at quit may owe beside the window's thread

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
    // An older note was told (or is replaced by what this repair owes).
    return writeNote(repairNoteName(cache), body);
}

RepairNote readRepairNote(const QString &cache)
{
    RepairNote note;
    const QString name = repairNoteName(cache);
    QFile::remove(name + ".new"); // cut off as it was written: never owed
    if (!nameTaken(name))
        return note;
    note.present = true;
    if (!readNote(name, kRepairNoteMost, &note.bytes))
        return note;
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
    removeNote(repairNoteName(cache), kRepairNoteMost, bytes);
}

QString owedNoteName(const QString &cache)
{
    return cache + ".owed-messages";
}

bool oweMessage(const QString &cache, const Told &told)
{
    std::lock_guard<std::mutex> hold(owedLock);
    const QString name = owedNoteName(cache);
    QByteArray body;
    const bool there = nameTaken(name);
    if (there && (!readNote(name, kOwedNoteMost, &body) || !body.startsWith(kOwedFirstLine))) {
        // What it held cannot be read nor added to: said in its place.
        body = kOwedFirstLine + owedLine("lost=");
    } else if (!there) {
        body = kOwedFirstLine;
    } else if (!body.endsWith('\n')) {
        body += '\n'; // a line cut off stays one, told as such
    }
    body += owedLine(QByteArray(kindKey(told.kind)) + '=' + told.text.toUtf8().toPercentEncoding());
    return writeNote(name, body);
}

OwedNote readOwedNote(const QString &cache)
{
    OwedNote note;
    const QString name = owedNoteName(cache);
    QFile::remove(name + ".new"); // cut off as it was written: the note before it holds
    if (!nameTaken(name))
        return note;
    note.present = true;
    auto unread = [&note](int lines) {
        if (!note.entries.isEmpty() && note.entries.last().unread > 0 && lines > 0)
            note.entries.last().unread += lines;
        else
            note.entries.append({Told(), lines});
    };
    if (!readNote(name, kOwedNoteMost, &note.bytes) || !note.bytes.startsWith(kOwedFirstLine)) {
        unread(-1);
        return note;
    }
    QList<QByteArray> lines = note.bytes.mid(kOwedFirstLine.size()).split('\n');
    lines.removeLast(); // after the last line's end: empty in a whole note
    if (!note.bytes.endsWith('\n'))
        lines.append(QByteArray("cut off"));
    for (const QByteArray &line : qAsConst(lines)) {
        const int sum = line.lastIndexOf(" sha256=");
        const QByteArray entry = line.left(sum);
        const int eq = entry.indexOf('=');
        if (sum < 0 || line.mid(sum + 8) != checksum(entry) || eq < 0) {
            unread(1);
            continue;
        }
        const QByteArray key = entry.left(eq);
        Told told;
        told.text = QString::fromUtf8(QByteArray::fromPercentEncoding(entry.mid(eq + 1)));
        if (key == "lost") {
            unread(-1);
            continue;
        }
        bool known = false;
        for (ToldKind kind : {ToldKind::Information, ToldKind::Warning, ToldKind::Error})
            if (key == kindKey(kind)) {
                told.kind = kind;
                known = true;
            }
        if (known)
            note.entries.append({told, 0});
        else
            unread(1);
    }
    return note;
}

void removeOwedNote(const QString &cache, const QByteArray &bytes)
{
    removeNote(owedNoteName(cache), kOwedNoteMost, bytes);
}
