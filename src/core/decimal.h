// Integers as signed decimal text, the form every "%d" in a message takes.
#pragma once

#include <cstdint>
#include <string>

namespace handover {

std::string decimal(std::int64_t value);

}  // namespace handover
