/*
 * Checks what the PC/SC binding does when the library, or one of its entry points, cannot be
 * found. A table of lambdas calls the forwarding methods with out-parameters laid over one marked
 * block, so that both the returned code and any stray write can be seen. The table runs against a
 * library that does not load and, outside Windows, in part against pcsc-lite. Further tests cover
 * the layer above, where the same code becomes an ESCardError unless the caller listed it as an
 * answer, and the context owner in its empty state.
 */
#include "pcsc/ESCardError.h"
#include "pcsc/SCardContext.h"
#include "pcsc/scardman.h"

#include "pcsc/PcscApi.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tal::pcsc {
namespace {

// The cast gives the code the LONG type that the forwarding methods return, so the comparisons are
// made between equal types.
constexpr LONG InvalidTarget = static_cast<LONG>(0x80100005);
// A non-zero marker, so that an out-parameter being cleared to 0 also counts as a write.
constexpr std::uint8_t Untouched = 0xA5;

// Every forwarding operation, called with out-parameters that hold a marker value.
struct TForwardingCase {
    const char* name;
    // Receives the binding under test and the marked block, and returns the binding's answer
    // unchanged.
    std::function<LONG(const TSCardLibrary&, std::vector<std::uint8_t>&)> call;
};

// The lambdas share one layout of the block: main output at offset 0, a DWORD at 64 and the
// receive header at 96. A caller must pass a block large enough for all three. The helpers are
// captured by value because they are locals of this function and the lambdas outlive it.
std::vector<TForwardingCase> AllForwardingOperations() {
    using B = std::vector<std::uint8_t>;
    // Offset 64 keeps the length or protocol value clear of handles and short outputs written at
    // the start. It initially holds the marker pattern, not a real length.
    auto dword = [](B& out) { return reinterpret_cast<DWORD*>(out.data() + 64); };
    auto text = [](B& out) { return reinterpret_cast<char*>(out.data()); };
    return {
        {"SCardTransmit",
         [=](const TSCardLibrary& l, B& out) {
             const BYTE apdu[] = {0x00, 0xA4, 0x04, 0x0C};
             // Placed behind the DWORD at 64, so the header, the length and the answer bytes can
             // each show a write of their own.
             auto* pci = reinterpret_cast<SCARD_IO_REQUEST*>(out.data() + 96);
             return l.SCardTransmit(1, &PciT1, apdu, 4, pci, out.data(), dword(out));
         }},
        {"SCardEstablishContext",
         [=](const TSCardLibrary& l, B& out) {
             return l.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr,
                                            reinterpret_cast<SCARDCONTEXT*>(out.data()));
         }},
        {"SCardReleaseContext",
         [](const TSCardLibrary& l, B&) { return l.SCardReleaseContext(1); }},
        {"SCardCancel", [](const TSCardLibrary& l, B&) { return l.SCardCancel(1); }},
        {"SCardListReaders",
         [=](const TSCardLibrary& l, B& out) {
             return l.SCardListReaders(1, nullptr, text(out), dword(out));
         }},
        {"SCardListReaderGroups",
         [=](const TSCardLibrary& l, B& out) {
             return l.SCardListReaderGroups(1, text(out), dword(out));
         }},
        {"SCardIntroduceReader",
         [](const TSCardLibrary& l, B&) { return l.SCardIntroduceReader(1, "R", "D"); }},
        {"SCardAddReaderToGroup",
         [](const TSCardLibrary& l, B&) { return l.SCardAddReaderToGroup(1, "R", "G"); }},
        {"SCardRemoveReaderFromGroup",
         [](const TSCardLibrary& l, B&) { return l.SCardRemoveReaderFromGroup(1, "R", "G"); }},
        {"SCardForgetReader",
         [](const TSCardLibrary& l, B&) { return l.SCardForgetReader(1, "R"); }},
        {"SCardConnect",
         [=](const TSCardLibrary& l, B& out) {
             return l.SCardConnect(1, "R", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1,
                                   reinterpret_cast<SCARDHANDLE*>(out.data()), dword(out));
         }},
        {"SCardReconnect",
         [=](const TSCardLibrary& l, B& out) {
             return l.SCardReconnect(1, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD,
                                     dword(out));
         }},
        {"SCardDisconnect",
         [](const TSCardLibrary& l, B&) { return l.SCardDisconnect(1, SCARD_LEAVE_CARD); }},
        {"SCardBeginTransaction",
         [](const TSCardLibrary& l, B&) { return l.SCardBeginTransaction(1); }},
        {"SCardEndTransaction",
         [](const TSCardLibrary& l, B&) { return l.SCardEndTransaction(1, SCARD_LEAVE_CARD); }},
        {"SCardIntroduceReaderGroup",
         [](const TSCardLibrary& l, B&) { return l.SCardIntroduceReaderGroup(1, "G"); }},
        {"SCardForgetReaderGroup",
         [](const TSCardLibrary& l, B&) { return l.SCardForgetReaderGroup(1, "G"); }},
        {"SCardControl",
         [=](const TSCardLibrary& l, B& out) {
             const BYTE in[] = {1};
             return l.SCardControl(1, SCardCtlCode(1), in, 1, out.data(), 32, dword(out));
         }},
        {"SCardGetStatusChange",
         [](const TSCardLibrary& l, B& out) {
             // The block itself serves as an array of one reader state, which is why the tests
             // size it from SCARD_READERSTATE.
             return l.SCardGetStatusChange(1, 0, reinterpret_cast<SCARD_READERSTATE*>(out.data()),
                                           1);
         }},
        {"SCardLocateCards",
         [](const TSCardLibrary& l, B& out) {
             // The explicit \0 and the literal's own terminator together form the double NUL that
             // ends a multi-string.
             return l.SCardLocateCards(1, "Card\0",
                                       reinterpret_cast<SCARD_READERSTATE*>(out.data()), 1);
         }},
        {"SCardGetAttrib",
         [=](const TSCardLibrary& l, B& out) {
             return l.SCardGetAttrib(1, SCARD_ATTR_ATR_STRING, out.data(), dword(out));
         }},
        {"SCardSetAttrib",
         [=](const TSCardLibrary& l, B& out) {
             const BYTE value[] = {1};
             return l.SCardSetAttrib(1, SCARD_ATTR_ATR_STRING, value, *dword(out));
         }},
    };
}

TEST(BindingWithoutLibrary, EveryForwardingOperationAnswersInvalidTargetAndTouchesNothing) {
    // A file name the loader cannot find. The object is still built and stays usable; only
    // Loaded() tells that nothing is behind it.
    const TSCardLibrary missing("libpcsclite-that-does-not-exist.so.1");
    ASSERT_FALSE(missing.Loaded());
    for (const TForwardingCase& c : AllForwardingOperations()) {
        // One full reader state plus 256 bytes covers the largest overlay and the offsets 64 and
        // 96. It is fresh for each operation, so a write is blamed on the right one.
        std::vector<std::uint8_t> out(sizeof(SCARD_READERSTATE) + 256, Untouched);
        EXPECT_EQ(c.call(missing, out), InvalidTarget) << c.name;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (out[i] != Untouched) {
                ADD_FAILURE() << c.name << " wrote byte " << i;
                // The first changed byte is enough to name the operation; going on would report
                // the same write once per byte.
                break;
            }
        }
    }
    // These two have no out-parameter to leave alone, so they need fixed answers of their own: 1
    // for the availability and an empty text.
    EXPECT_EQ(missing.SCardAvailability(), 1);
    EXPECT_EQ(missing.LibraryErrorText(SCARD_E_TIMEOUT), "");
}

TEST(BindingWithoutLibrary, EntryPointsPcscLiteLacksAnswerInvalidTarget) {
#ifdef _WIN32
    GTEST_SKIP() << "does not apply on Windows: winscard.dll exports every entry point";
#endif
    // Built without a name, the binding loads the platform's own PC/SC library. Here the library
    // is present and only single entry points are missing.
    const TSCardLibrary pcscLite;
    ASSERT_TRUE(pcscLite.Loaded()) << "libpcsclite.so.1 is installed with the build dependencies";
    // pcsc-lite keeps no reader database and no card-type registry.
    const char* absent[] = {
        "SCardIntroduceReader", "SCardAddReaderToGroup",     "SCardRemoveReaderFromGroup",
        "SCardForgetReader",    "SCardIntroduceReaderGroup", "SCardForgetReaderGroup",
        "SCardLocateCards"};
    for (const TForwardingCase& c : AllForwardingOperations()) {
        // Compared as std::string because two char pointers would compare by address, not by
        // content.
        if (std::find_if(std::begin(absent), std::end(absent), [&](const char* name) {
                return std::string(name) == c.name;
            }) == std::end(absent)) {
            continue;
        }
        std::vector<std::uint8_t> out(sizeof(SCARD_READERSTATE) + 256, Untouched);
        EXPECT_EQ(c.call(pcscLite, out), InvalidTarget) << c.name;
    }
}

// The checked path raises with the entry point beside the code, and the message stays the code's
// text alone; the codes a caller lists come back as answers.
TEST(CheckedCall, RaisesNamingTheEntryPointAndReturnsListedAnswers) {
    // The first case captures this object by reference, so it must be declared before the table
    // and outlive it.
    const TSCardLibrary missing("libpcsclite-that-does-not-exist.so.1");
    struct TCase {
        const char* expectedEntryPoint;
        std::function<void()> call;
    };
    // Establish is handed the missing library explicitly. The SCARD_CALL cases take no library
    // argument and go through the process-wide binding instead, which is why they depend on the
    // platform.
    const TCase cases[] = {
        {"SCardEstablishContext",
         [&] { (void)TSCardContext::Establish(SCARD_SCOPE_SYSTEM, missing); }},
#ifndef _WIN32
        // pcsc-lite lacks these two, so the process's binding answers without a service
        // (winscard.dll has both).
        {"SCardIntroduceReader",
         [] { SCARD_CALL(IntroduceReader, SCARDCONTEXT{0}, "R", "/dev/null"); }},
        {"SCardForgetReaderGroup", [] { SCARD_CALL(ForgetReaderGroup, SCARDCONTEXT{0}, "G"); }},
#endif
    };
    for (const TCase& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.expectedEntryPoint << " did not raise";
        } catch (const ESCardError& e) {
            // The entry point is recorded under its full SCard name, although the macro is given
            // the short one, such as IntroduceReader.
            EXPECT_EQ(e.EntryPoint, c.expectedEntryPoint);
            EXPECT_EQ(e.ErrorCode, InvalidTarget) << c.expectedEntryPoint;
            EXPECT_STREQ(e.what(), "Registry startup information is missing or invalid");
        }
    }
#ifndef _WIN32
    // The same code that raised for the calls above is returned here, because it is in the list of
    // accepted answers.
    EXPECT_EQ(SCARD_CALL_ANSWERING({InvalidTarget}, ForgetReader, SCARDCONTEXT{0}, "R"),
              InvalidTarget);
#endif
    EXPECT_EQ(ESCardError(SCARD_E_TIMEOUT).EntryPoint, "") << "raised by this layer, not a call";
}

TEST(SCardContextOwner, EmptyUntilEstablishedAndMovesItsHandle) {
    TSCardContext empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.Handle(), 0);
    // Moving from an owner without a handle must yield another empty owner, and the source must
    // still accept the Release calls below.
    TSCardContext moved = std::move(empty);
    EXPECT_FALSE(moved);
    empty.Release(); // releasing nothing is harmless, also twice
    empty.Release();
}

} // namespace
} // namespace tal::pcsc
