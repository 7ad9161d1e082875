// placeholder, filled by its component
#include "qvib.h"
