/*
 * Passes a context handle between owners and turns the service's reader listings into names. Moves
 * and Release take the handle out by an atomic exchange with zero, so no two of them can release
 * the same one. A listing is fetched in two calls, size then content, and split by
 * NamesOfMultiString.
 */
#include "pcsc/SCardContext.h"

#include <cstring>

namespace tal::pcsc {

TSCardContext TSCardContext::Establish(DWORD scope, const TSCardLibrary& library) {
    SCARDCONTEXT handle = 0;
    library.Call("SCardEstablishContext", {}, &TSCardLibrary::SCardEstablishContext, scope, nullptr,
                 nullptr, &handle);
    return TSCardContext(handle, &library);
}

TSCardContext::TSCardContext(TSCardContext&& other) noexcept
    : FHandle(other.FHandle.exchange(0)), FLibrary(other.FLibrary) {}

TSCardContext& TSCardContext::operator=(TSCardContext&& other) noexcept {
    if (this != &other) {
        // Must precede the library change: the old handle is released through the library stored
        // with it.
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

std::vector<std::string> ListedReaderNames(SCARDCONTEXT context,
                                           const std::vector<std::string>& groups) {
    std::string wanted; // the groups as a multi-string
    for (const std::string& group : groups) {
        wanted += group;
        wanted += '\0';
    }
    wanted += '\0';
    const char* inGroups = groups.empty() ? nullptr : wanted.c_str();
    DWORD length = 0;
    if (SCardLib().SCardListReaders(context, inGroups, nullptr, &length) != SCARD_S_SUCCESS ||
        length == 0) {
        return {};
    }
    std::vector<char> buffer(length);
    // Fails too if the list outgrew the buffer since the size was asked.
    if (SCardLib().SCardListReaders(context, inGroups, buffer.data(), &length) != SCARD_S_SUCCESS) {
        return {};
    }
    return NamesOfMultiString(buffer);
}

// The buffer must be empty or end in a null, as strlen is unbounded. In "ab\0c\0\0" names start at
// 0 and 3, and the null at 5 ends the walk.
std::vector<std::string> NamesOfMultiString(const std::vector<char>& buffer) {
    std::vector<std::string> names;
    for (const char* name = buffer.data(); name < buffer.data() + buffer.size() && *name != '\0';
         name += std::strlen(name) + 1) {
        names.emplace_back(name);
    }
    return names;
}

} // namespace tal::pcsc
