// On Windows the file is opened as itself (FILE_FLAG_OPEN_REPARSE_POINT: a junction or link is
// opened, never followed) and refused when it is one; that it lies beneath the key's folder is
// judged on the final paths of both open handles, so that a junction on the way, which the
// system would follow, is seen.
#include "core/KeyFile.h"

#include "core/WideText.h"

#include <windows.h>

#include <cwctype>
#include <string>

namespace tal::core {

namespace {

HANDLE OpenForReading(const std::wstring& path, DWORD extraFlags) {
    return ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | extraFlags, nullptr);
}

// The path the system resolves the handle to, lower-cased, without a trailing separator.
std::wstring FinalPath(HANDLE handle) {
    std::wstring path(32768, L'\0');
    const DWORD length =
        ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
    if (length == 0 || length >= path.size()) {
        return {};
    }
    path.resize(length);
    for (wchar_t& c : path) {
        c = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
    }
    while (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) {
        path.pop_back();
    }
    return path;
}

// Whether a path names a file beneath root by its words alone: no "." or ".." part.
bool PlainlyBeneath(const std::string& root, const std::string& path) {
    std::string base = root;
    while (!base.empty() && (base.back() == '\\' || base.back() == '/')) {
        base.pop_back();
    }
    if (path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 ||
        (path[base.size()] != '\\' && path[base.size()] != '/')) {
        return false;
    }
    std::size_t start = base.size() + 1;
    for (;;) {
        const std::size_t end = path.find_first_of("\\/", start);
        const std::string part = path.substr(start, end == std::string::npos ? end : end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

} // namespace

TKeyFile TKeyFile::Open(const std::string& root, const std::string& path) {
    TKeyFile result;
    if (!root.empty() && !PlainlyBeneath(root, path)) {
        result.FState = TState::NotAPlainFile;
        return result;
    }
    const HANDLE file = OpenForReading(WideOf(path), FILE_FLAG_SEQUENTIAL_SCAN);
    if (file == INVALID_HANDLE_VALUE) {
        return result;
    }
    result.FHandle = reinterpret_cast<std::intptr_t>(file);
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(file, &info) == 0) {
        result.Close();
        return result;
    }
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        ::GetFileType(file) != FILE_TYPE_DISK) {
        result.Close();
        result.FState = TState::NotAPlainFile;
        return result;
    }
    if (!root.empty()) {
        const HANDLE folder = ::CreateFileW(
            WideOf(root).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        const std::wstring rootPath = folder != INVALID_HANDLE_VALUE ? FinalPath(folder) : L"";
        if (folder != INVALID_HANDLE_VALUE) {
            ::CloseHandle(folder);
        }
        const std::wstring filePath = FinalPath(file);
        if (rootPath.empty() || filePath.size() <= rootPath.size() + 1 ||
            filePath.compare(0, rootPath.size(), rootPath) != 0 ||
            filePath[rootPath.size()] != L'\\') {
            result.Close();
            result.FState = TState::NotAPlainFile;
            return result;
        }
    }
    result.FState = TState::Opened;
    result.FSize = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    result.FIdentity = {info.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) |
                            info.nFileIndexLow};
    return result;
}

void TKeyFile::Close() noexcept {
    if (FHandle != -1) {
        ::CloseHandle(reinterpret_cast<HANDLE>(FHandle));
        FHandle = -1;
    }
}

std::int64_t TKeyFile::Read(std::uint8_t* buffer, std::size_t count) {
    if (FHandle == -1) {
        return -1;
    }
    DWORD read = 0;
    const DWORD asked = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
    if (::ReadFile(reinterpret_cast<HANDLE>(FHandle), buffer, asked, &read, nullptr) == 0) {
        return -1;
    }
    return read;
}

} // namespace tal::core
