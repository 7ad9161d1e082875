// placeholder, filled by its component
#include "apdz.h"
