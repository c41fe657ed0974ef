#include "pcsc/SCardContext.h"

namespace tal::pcsc {

TSCardContext TSCardContext::Establish(DWORD scope, const TSCardLibrary& library) {
    SCARDCONTEXT handle = 0;
    library.Call("SCardEstablishContext", {}, &TSCardLibrary::SCardEstablishContext, scope,
                 nullptr, nullptr, &handle);
    return TSCardContext(handle, &library);
}

TSCardContext::TSCardContext(TSCardContext&& other) noexcept
    : FHandle(other.FHandle.exchange(0)), FLibrary(other.FLibrary) {}

TSCardContext& TSCardContext::operator=(TSCardContext&& other) noexcept {
    if (this != &other) {
        Release();
        FLibrary = other.FLibrary;
        FHandle = other.FHandle.exchange(0);
    }
    return *this;
}

void TSCardContext::Release() noexcept {
    const SCARDCONTEXT handle = FHandle.exchange(0);
    if (handle != 0 && FLibrary != nullptr) {
        FLibrary->SCardReleaseContext(handle);
    }
}

} // namespace tal::pcsc
