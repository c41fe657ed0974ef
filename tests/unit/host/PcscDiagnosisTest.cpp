// The smart-card service's refusals as the real PC/SC library reports them, with the library
// pointed (PCSCLITE_CSOCK_NAME) at a socket of the test's: nothing listening there, or a
// listener that reads the library's first message and hangs up without answering, which is
// what pcscd does when its polkit rules refuse the session (Debian's pcscd is built without
// polkit, so the real refusal cannot be had here). The library reads the socket's name once per
// process, so every case uses the same name.
#include "host/PcscDiagnosis.h"

#include "core/FileDescriptor.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tal::host {
namespace {

struct PcscDiagnosis : ::testing::Test {
    std::filesystem::path Socket = std::filesystem::path(::testing::TempDir()) /
                                   ("pcscd-" + std::to_string(::getpid()) + ".comm");
    void SetUp() override {
        std::filesystem::remove(Socket);
        ::setenv("PCSCLITE_CSOCK_NAME", Socket.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove(Socket); }
};

TEST_F(PcscDiagnosis, NothingListeningIsTheServiceNotRunning) {
    EXPECT_EQ(DiagnosePcscService(), PcscServiceAlert);
}

TEST_F(PcscDiagnosis, AConnectionClosedBeforeAnyAnswerIsARefusedSession) {
    const core::TFileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(Socket.native().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, Socket.c_str());
    ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    ASSERT_EQ(::listen(listener.Get(), 4), 0);
    std::jthread refusing([&listener] {
        const core::TFileDescriptor client(::accept(listener.Get(), nullptr, nullptr));
        // The library's whole version message (a header, then the versions: 20 bytes, written
        // in two parts), then the hang-up: pcscd asks polkit first, so the library has written
        // both parts before the refusal closes the connection.
        std::array<char, 64> message{};
        std::size_t got = 0;
        while (got < 20) {
            const ssize_t n = ::read(client.Get(), message.data() + got, message.size() - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
    });
    EXPECT_EQ(DiagnosePcscService(), PcscAccessRefusedAlert);
}

} // namespace
} // namespace tal::host
