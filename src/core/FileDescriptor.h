// The owner of one open file descriptor: closed once, when the owner goes or is given another.
#pragma once

#include <unistd.h>

namespace tal::core {

class TFileDescriptor {
public:
    TFileDescriptor() = default;
    // Takes a descriptor as open() returns it; a negative one means none.
    explicit TFileDescriptor(int descriptor) noexcept : FDescriptor(descriptor) {}
    ~TFileDescriptor() { Reset(); }
    TFileDescriptor(TFileDescriptor&& other) noexcept : FDescriptor(other.FDescriptor) {
        other.FDescriptor = -1;
    }
    TFileDescriptor& operator=(TFileDescriptor&& other) noexcept {
        if (this != &other) {
            Reset();
            FDescriptor = other.FDescriptor;
            other.FDescriptor = -1;
        }
        return *this;
    }
    TFileDescriptor(const TFileDescriptor&) = delete;
    TFileDescriptor& operator=(const TFileDescriptor&) = delete;

    int Get() const noexcept { return FDescriptor; }
    explicit operator bool() const noexcept { return FDescriptor >= 0; }
    // Gives the descriptor up: the caller closes it.
    int Release() noexcept {
        const int descriptor = FDescriptor;
        FDescriptor = -1;
        return descriptor;
    }

private:
    void Reset() noexcept {
        if (FDescriptor >= 0) {
            ::close(FDescriptor);
            FDescriptor = -1;
        }
    }

    int FDescriptor = -1;
};

} // namespace tal::core
