// The security attributes that create a file or folder on Windows for the user running the
// program and the system alone: a protected access list, nothing inherited from the folder.
#pragma once

#include <windows.h>

namespace tal::core {

class TOwnerOnlySecurity {
public:
    TOwnerOnlySecurity();
    ~TOwnerOnlySecurity();
    TOwnerOnlySecurity(const TOwnerOnlySecurity&) = delete;
    TOwnerOnlySecurity& operator=(const TOwnerOnlySecurity&) = delete;

    // Null when the user's identity could not be had.
    SECURITY_ATTRIBUTES* Attributes() { return FDescriptor != nullptr ? &FAttributes : nullptr; }

private:
    PSECURITY_DESCRIPTOR FDescriptor = nullptr;
    SECURITY_ATTRIBUTES FAttributes{};
};

} // namespace tal::core
