// On Windows the log lies in the machine's program data (CSIDL_COMMON_APPDATA), under
// Korvane\CardService, as the original program kept it; the folders and the file made for it get
// a protected access list that lets in their owner and the system alone.
#include "host/LogFileSystem.h"

#include "core/OwnerOnlySecurity_win.h"
#include "core/WideText.h"
#include "host/LogFile.h"
#include "host/ProgramData_win.h"

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tal::host {

namespace {

void CreateFileWith(const std::string& fileName, DWORD disposition) {
    core::TOwnerOnlySecurity security;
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
    core::TOwnerOnlySecurity security;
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
    return InProgramData(L"Logfile.log");
}

} // namespace tal::host
