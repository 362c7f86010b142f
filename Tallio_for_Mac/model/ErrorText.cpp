#include "model/ErrorText.h"

namespace tallio {

std::string describeFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

}  // namespace tallio
