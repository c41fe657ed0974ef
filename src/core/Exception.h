// The project's plain exception: misuse of an object ("Index out of bounds", "Reader not
// selected!") is reported with a fixed English message of this type.
#pragma once

#include <stdexcept>
#include <string>

namespace tal::core {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

} // namespace tal::core
