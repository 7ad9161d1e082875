// placeholder, filled by its component
#include "atline.h"
