// Whether a file or folder is for its owner alone, judged as each system keeps it: on Linux no
// permission for group or others; on Windows an access list with entries for the user running
// the tests and the system only, and none for anybody else.
#pragma once

#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

namespace tal::testing {

// Empty when it is so; otherwise what is open to whom.
inline std::string OpenToOthers(const std::filesystem::path& path) {
#ifdef _WIN32
    PACL access = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, &access, nullptr, &descriptor) != ERROR_SUCCESS) {
        return "no access list can be read";
    }
    std::string open;
    if (access == nullptr) {
        open = "no access list: open to everybody";
    }
    for (DWORD i = 0; access != nullptr && i < access->AceCount; ++i) {
        void* entry = nullptr;
        if (::GetAce(access, i, &entry) == 0) {
            continue;
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
            continue;
        }
        wchar_t* sid = nullptr;
        ::ConvertSidToStringSidW(&allowed->SidStart, &sid);
        const std::wstring who = sid != nullptr ? sid : L"?";
        ::LocalFree(sid);
        // The system, and the user's own account (a domain or local user's SID).
        if (who == L"S-1-5-18" || who.rfind(L"S-1-5-21-", 0) == 0) {
            continue;
        }
        open += "allowed to " + std::filesystem::path(who).string() + "; ";
    }
    ::LocalFree(descriptor);
    return open;
#else
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return "cannot be read";
    }
    return (info.st_mode & 077) == 0 ? std::string()
                                     : "mode " + std::to_string(info.st_mode & 0777);
#endif
}

} // namespace tal::testing
