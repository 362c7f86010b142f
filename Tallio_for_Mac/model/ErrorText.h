#pragma once

#include <exception>
#include <string>

namespace tallio {

// The text a failure shows a person: what() of a standard exception, else a fixed sentence.
std::string describeFailure(const std::exception_ptr& error);

}  // namespace tallio
