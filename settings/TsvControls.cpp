#include "settings/TsvControls.h"
