// The ALOG macros, under the including file's LOG_TAG (see <log/log.h>).
#pragma once

#include <log/log.h>
