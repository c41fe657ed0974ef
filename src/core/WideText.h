// UTF-8 text as the UTF-16 that Windows' wide calls take (paths among them).
#pragma once

#include <filesystem>
#include <string>

namespace tal::core {

inline std::wstring WideOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring();
}

inline std::string Utf8Of(const std::wstring& wide) {
    const std::u8string text = std::filesystem::path(wide).u8string();
    return std::string(text.begin(), text.end());
}

} // namespace tal::core
