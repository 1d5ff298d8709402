#include "platform/TServerSocket.h"
