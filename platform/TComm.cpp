#include "platform/TComm.h"

bool CommShutdown = false;
