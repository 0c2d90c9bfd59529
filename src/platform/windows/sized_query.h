// The Windows pattern of asking for a text into a buffer that may be too small.
#pragma once

#include <string>

namespace handover {

// Calls query(capacity, buffer), which returns 0 on failure, the text's length
// when it fits, or the size needed (terminator included) when it does not. The
// first ask has room for 260 characters; each further one has the size the
// previous answer reported. Returns false when the query fails.
template <typename Query>
bool querySized(Query query, std::wstring& text) {
    std::wstring buffer(260, L'\0');
    for (;;) {
        unsigned long length = query(static_cast<unsigned long>(buffer.size()), &buffer[0]);
        if (length == 0) return false;
        if (length > buffer.size()) {
            buffer.assign(length, L'\0');
            continue;
        }
        buffer.resize(length);
        text.swap(buffer);
        return true;
    }
}

}  // namespace handover
