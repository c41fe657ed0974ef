/*
 * Creates a file on Windows with an access list built for the current user. OwnerOnlyAccessText
 * writes the list as text from the process token, TOwnerOnlySecurity turns it into a descriptor
 * and owns it, and CopyOwnerOnly passes it to CreateFileW, so the list applies from the file's
 * creation.
 */
#include "core/OwnerOnly.h"
#include "core/OwnerOnlySecurity_win.h"

#include "core/WideText.h"

#include <windows.h>

#include <sddl.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace tal::core {

namespace {

// The access list's text (SDDL); empty when the user's identity cannot be had.
std::wstring OwnerOnlyAccessText() {
    HANDLE token = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) == 0) {
        return {};
    }
    std::wstring access;
    // The first call just reports the size needed: the SID has a variable length and lies in the
    // same buffer behind the TOKEN_USER.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    wchar_t* sid = nullptr;
    if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) != 0 &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid) !=
            0) {
        // Full control for the user and the system, to files and folders below; "P": protected,
        // nothing inherited.
        access = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")(A;OICI;FA;;;SY)";
        ::LocalFree(sid);
    }
    ::CloseHandle(token);
    return access;
}

} // namespace

TOwnerOnlySecurity::TOwnerOnlySecurity() {
    FAttributes.nLength = sizeof FAttributes;
    FAttributes.bInheritHandle = FALSE;
    const std::wstring access = OwnerOnlyAccessText();
    if (access.empty() || ::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                              access.c_str(), SDDL_REVISION_1, &FDescriptor, nullptr) == 0) {
        // Null makes Attributes() answer null, which callers take as failure.
        FDescriptor = nullptr;
    }
    // The attributes point to the descriptor, so this object must live until the file has been
    // created.
    FAttributes.lpSecurityDescriptor = FDescriptor;
}

TOwnerOnlySecurity::~TOwnerOnlySecurity() {
    if (FDescriptor != nullptr) {
        ::LocalFree(FDescriptor);
    }
}

int CopyOwnerOnly(const std::string& from, const std::string& to) {
    std::ifstream in(std::filesystem::path(WideOf(from)), std::ios::binary);
    if (!in) {
        return ENOENT;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    TOwnerOnlySecurity security;
    if (security.Attributes() == nullptr) {
        // Passing null attributes to CreateFileW would create the file with default access
        // instead, so the copy is given up.
        return EACCES;
    }
    // CREATE_NEW refuses an existing file, and share mode 0 keeps others from opening the copy
    // while it is written.
    const HANDLE file = ::CreateFileW(WideOf(to).c_str(), GENERIC_WRITE, 0, security.Attributes(),
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = ::GetLastError();
    if (file == INVALID_HANDLE_VALUE) {
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? EEXIST : EIO;
    }
    DWORD written = 0;
    // WriteFile takes a 32-bit count. For 4 GiB and 5 bytes the cast leaves 5, written differs
    // from the full size, and the copy counts as incomplete.
    const bool complete =
        ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0 &&
        written == bytes.size();
    ::CloseHandle(file);
    // A partial copy is deleted, as it would make the next attempt end in EEXIST.
    if (!complete) {
        ::DeleteFileW(WideOf(to).c_str());
        return EIO;
    }
    return 0;
}

} // namespace tal::core
