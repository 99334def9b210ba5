#pragma once
// The text of a fixed-size reply field: up to its first zero byte, at most n
// characters, as Latin-1.

#include <QString>

inline QString unit_text(const char *field, int n)
{
    int k = 0;
    while (k < n && field[k])
        ++k;
    return QString::fromLatin1(field, k);
}
