#pragma once
// The UTF-8 byte-order mark that Windows editors put in front of a text they
// save as UTF-8. Readers of text files skip it so that the first line keeps
// its value.
#include <cstring>

constexpr char kUtf8Bom[] = "\xef\xbb\xbf";
constexpr int kUtf8BomSize = 3;

// kUtf8BomSize when the bytes begin with the mark, else 0.
inline int utf8BomSize(const char *bytes, long long size)
{
    return size >= kUtf8BomSize && std::memcmp(bytes, kUtf8Bom, kUtf8BomSize) == 0 ? kUtf8BomSize
                                                                                   : 0;
}
