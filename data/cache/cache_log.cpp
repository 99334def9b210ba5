/*
 * Defines the row-level logging category, which shows info messages and above but not debug ones
 * unless a logging rule enables them.
 */
#include "data/cache/cache_log.h"

Q_LOGGING_CATEGORY(lcCacheRows, "velox.cache.rows", QtInfoMsg)
