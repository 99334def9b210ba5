#pragma once
// The cache's detail on the console: one line per record a piece of work
// meets (a row read from its leaf page, a row that reads as garbage, a
// record the server had already). Off by default, since a repair of a large
// file can meet thousands; each piece of work says its counts in a line at
// its end instead. Switched on with QT_LOGGING_RULES="velox.cache.rows.debug=true".
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcCacheRows)
