#include "base/One.h"

int one() { return 1; }
