#include "base/Two.h"

#include "base/One.h"

int two() { return one() + 1; }
