// The threading idioms of device code in one include: Thread, Mutex, Condition.
#pragma once

#include <utils/Condition.h>
#include <utils/Mutex.h>
#include <utils/Thread.h>
