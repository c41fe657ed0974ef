/*
 * Moves an open key file from one object to another, so that a single owner closes the handle; -1
 * marks an object that owns none.
 */
#include "core/KeyFile.h"

namespace tal::core {

TKeyFile::TKeyFile(TKeyFile&& other) noexcept
    : FState(other.FState), FSize(other.FSize), FIdentity(other.FIdentity), FHandle(other.FHandle) {
    other.FHandle = -1;
}

TKeyFile& TKeyFile::operator=(TKeyFile&& other) noexcept {
    if (this != &other) {
        Close();
        FState = other.FState;
        FSize = other.FSize;
        FIdentity = other.FIdentity;
        FHandle = other.FHandle;
        // The source keeps its state and size, but its Read now answers -1.
        other.FHandle = -1;
    }
    return *this;
}

TKeyFile::~TKeyFile() {
    Close();
}

} // namespace tal::core
