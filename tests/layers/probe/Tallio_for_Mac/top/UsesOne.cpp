#include "base/One.h"

int usesOne() { return one(); }
