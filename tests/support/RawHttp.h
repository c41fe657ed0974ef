// A plain TCP connection to a local server, for requests no HTTP client library would send:
// bytes a few at a time, malformed heads, connections that never speak.
#pragma once

#include <chrono>
#include <string>

namespace tal::testing {

class TRawConnection {
public:
    // Connects to 127.0.0.1 (or ::1 when ipv6) at the port; Connected() tells whether it worked.
    explicit TRawConnection(int port, bool ipv6 = false);
    ~TRawConnection();
    TRawConnection(const TRawConnection&) = delete;
    TRawConnection& operator=(const TRawConnection&) = delete;

    bool Connected() const { return FSocket >= 0; }
    bool Send(const std::string& bytes);
    // What arrives until the peer closes, the answer is complete (as its Content-Length tells)
    // or the timeout runs out.
    std::string ReadAnswer(std::chrono::milliseconds timeout);
    // The status code of the next answer; 0 when the peer closed or nothing came in time.
    int ReadStatus(std::chrono::milliseconds timeout);
    // Whether the peer has closed the connection (waits up to the timeout for it).
    bool ClosedByPeer(std::chrono::milliseconds timeout);

private:
    int FSocket = -1;
};

// Sanitizer builds run many times slower: time bounds of the tests are stretched by this much.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int SlowBuildFactor = 5;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr int SlowBuildFactor = 5;
#else
inline constexpr int SlowBuildFactor = 1;
#endif
#else
inline constexpr int SlowBuildFactor = 1;
#endif

} // namespace tal::testing
