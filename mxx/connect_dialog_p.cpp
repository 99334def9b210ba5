/*
 * Lists a folder's entries on request and emits them together with the path that was asked for, so
 * a receiver can match each answer to its request.
 */
#include "mxx/connect_dialog_p.h"

#include <QDir>

namespace detail {

DirList::DirList(QObject *parent) : QObject(parent)
{
}

void DirList::suggest(QString req_path)
{
    QStringList found;
    QDir dir(req_path);
    if (dir.exists())
        found = dir.entryList(QDir::AllEntries | QDir::Drives | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                              QDir::Unsorted);
    emit suggestions(req_path, found);
}

} // namespace detail
