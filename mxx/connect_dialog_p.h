#pragma once
// Lists the entries of a folder on request (for path completion).

#include <QObject>
#include <QString>
#include <QStringList>

namespace detail {

class DirList : public QObject
{
    Q_OBJECT
public:
    explicit DirList(QObject *parent = nullptr);

public slots:
    // Every entry of the folder (hidden and system ones too, without "." and
    // ".."), unsorted; an empty list when the folder does not exist.
    void suggest(QString req_path);

signals:
    void suggestions(QString found_path, QStringList found_files);
};

} // namespace detail
