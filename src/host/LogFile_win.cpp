// On Windows the log lies in the machine's program data (CSIDL_COMMON_APPDATA), under
// Korvane\CardService, as the original program kept it; the folders and the file made for it get
// a protected access list that lets in their owner and the system alone.
#include "host/LogFileSystem.h"

#include "core/OwnerOnly.h"
#include "core/WideText.h"
#include "host/LogFile.h"

#include <windows.h>

#include <sddl.h>
#include <shlobj.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tal::host {

namespace {

class TOwnerOnlySecurity {
public:
    TOwnerOnlySecurity() {
        FAttributes.nLength = sizeof FAttributes;
        FAttributes.bInheritHandle = FALSE;
        const std::wstring access = core::OwnerOnlyAccessText();
        if (access.empty() || ::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                                  access.c_str(), SDDL_REVISION_1, &FDescriptor, nullptr) == 0) {
            FDescriptor = nullptr;
        }
        FAttributes.lpSecurityDescriptor = FDescriptor;
    }
    ~TOwnerOnlySecurity() {
        if (FDescriptor != nullptr) {
            ::LocalFree(FDescriptor);
        }
    }
    TOwnerOnlySecurity(const TOwnerOnlySecurity&) = delete;
    TOwnerOnlySecurity& operator=(const TOwnerOnlySecurity&) = delete;

    SECURITY_ATTRIBUTES* Attributes() { return FDescriptor != nullptr ? &FAttributes : nullptr; }

private:
    PSECURITY_DESCRIPTOR FDescriptor = nullptr;
    SECURITY_ATTRIBUTES FAttributes{};
};

void CreateFileWith(const std::string& fileName, DWORD disposition) {
    TOwnerOnlySecurity security;
    const HANDLE file =
        ::CreateFileW(core::WideOf(fileName).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ,
                      security.Attributes(), disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        ::CloseHandle(file);
    }
}

} // namespace

void CreateOwnerOnly(const std::string& fileName) {
    const std::filesystem::path path(core::WideOf(fileName));
    std::filesystem::path folder;
    TOwnerOnlySecurity security;
    for (const auto& part : path.parent_path()) {
        folder /= part;
        // An existing folder stays as it was set.
        ::CreateDirectoryW(folder.c_str(), security.Attributes());
    }
    CreateFileWith(fileName, OPEN_ALWAYS);
}

void CreateNewOwnerOnly(const std::string& fileName) {
    CreateFileWith(fileName, CREATE_NEW);
}

std::string DefaultLogFileName() {
    wchar_t folder[MAX_PATH] = {};
    if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT,
                                  folder))) {
        return "Logfile.log";
    }
    return core::Utf8Of(
        (std::filesystem::path(folder) / L"Korvane" / L"CardService" / L"Logfile.log").wstring());
}

} // namespace tal::host
