// placeholder, filled by its component
#include "fspect.h"
