#include "panel/CompanionStateSource.h"

namespace tallio {

CompanionStateSource::~CompanionStateSource() = default;

}  // namespace tallio
