// A file of a download key opened for reading, so that what is read is the plain file the path
// names beneath the key's folder: no link followed on the way (a link or junction planted on the
// key cannot lead elsewhere), no device, pipe or folder taken for a file. Its size and identity
// are those of the open file, not of a later look at the path.
#pragma once

#include "core/FileIdentity.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tal::core {

class TKeyFile {
public:
    enum class TState { Opened, NotAPlainFile, Unreadable };

    // root: the key's folder, which path must lie beneath; empty: path alone is opened, without
    // following a link at its end.
    static TKeyFile Open(const std::string& root, const std::string& path);

    TKeyFile(TKeyFile&& other) noexcept;
    TKeyFile& operator=(TKeyFile&& other) noexcept;
    TKeyFile(const TKeyFile&) = delete;
    TKeyFile& operator=(const TKeyFile&) = delete;
    ~TKeyFile();

    TState State() const { return FState; }
    std::uint64_t Size() const { return FSize; }
    TFileIdentity Identity() const { return FIdentity; }
    // The bytes read into buffer: 0 at the end, -1 when the file cannot be read (its key pulled
    // out meanwhile).
    std::int64_t Read(std::uint8_t* buffer, std::size_t count);

private:
    TKeyFile() = default;
    void Close() noexcept;

    TState FState = TState::Unreadable;
    std::uint64_t FSize = 0;
    TFileIdentity FIdentity;
    std::intptr_t FHandle = -1; // a descriptor, or a Windows HANDLE
};

} // namespace tal::core
