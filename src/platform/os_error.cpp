#include "platform/os_error.h"

namespace handover {

std::string OsError::text() const {
    std::string message = fixedMessage.empty() ? systemMessage(code) : fixedMessage;
    if (operation.empty()) return message;
    std::string out = operation + ' ' + path;
    if (!secondPath.empty()) out += ' ' + secondPath;
    out += ": ";
    out += message;
    return out;
}

}  // namespace handover
