/*
 * Binds the PC/SC library at run time and turns its result codes into English text and exceptions.
 * A call made through SCARD_CALL reaches the one binding held by SCardLib, whose forwarding
 * operation hands its function pointer to Forward. A result the caller does not accept goes to
 * RaiseFailedCall, and the exception's text comes from SCardErrorText, which tries the fixed
 * table, then the library, then the system. The pointers are filled once in the constructor and
 * only read afterwards; the call to the library's own text function is the one step here that
 * takes a lock.
 */
#include "pcsc/scardman.h"

#include "pcsc/ResourceManager.h"

#include "pcsc/ESCardError.h"

#include "pcsc/PcscApi.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

namespace tal::pcsc {

namespace {

// Code is a 32-bit unsigned pattern because LONG differs by platform: 32-bit signed on Windows,
// usually 64-bit in pcsc-lite on 64-bit Linux. SCardErrorText narrows its argument to the same
// type before it compares.
struct TCodeText {
    std::uint32_t Code;
    const char* Text;
};

// Searched from the top, so the first row with a code wins and each code should appear once. The
// rows from 0x80101001 on are this layer's own SCARDMAN_E codes; a new constant there needs a row
// here, since neither the library nor the system can describe it. PC/SC codes without a row, such
// as 0x8010001F, fall through to the library's text.
constexpr TCodeText ResultCodeTexts[] = {
    {0x00000000, "no error"},
    {0x80100001, "An internal consistency check failed"},
    {0x80100002, "The action was cancelled by an SCardCancel request"},
    {0x80100003, "The supplied handle was invalid"},
    {0x80100004, "One or more of the supplied parameters could not be properly interpreted"},
    {0x80100005, "Registry startup information is missing or invalid"},
    {0x80100006, "Not enough memory available to complete this command"},
    {0x80100007, "An internal consistency timer has expired"},
    {0x80100008, "The data buffer to receive returned data is too small for the returned data"},
    {0x80100009, "The specified reader name is not recognized"},
    {0x8010000A, "The user-specified timeout value has expired"},
    {0x8010000B, "The smart card cannot be accessed because of other connections outstanding"},
    {0x8010000C,
     "The operation requires a Smart Card, but no Smart Card is currently in the device"},
    {0x8010000D, "The specified smart card name is not recognized"},
    {0x8010000E, "The system could not dispose of the media in the requested manner"},
    {0x8010000F, "The requested protocols are incompatible with the protocol currently in use "
                 "with the smart card"},
    {0x80100010, "The reader or smart card is not ready to accept commands"},
    {0x80100011, "One or more of the supplied parameters values could not be properly interpreted"},
    {0x80100012, "The action was cancelled by the system, presumably to log off or shut down"},
    {0x80100013, "An internal communications error has been detected"},
    {0x80100014, "An internal error has been detected, but the source is unknown"},
    {0x80100015, "An ATR obtained from the registry is not a valid ATR string"},
    {0x80100016, "An attempt was made to end a non-existent transaction"},
    {0x80100017, "The reader specified is not currently available for use"},
    {0x80100018, "PRIVATE -- Internal flag to force server termination"},
    {0x80100019, "The PCI Receive buffer was too small"},
    {0x8010001A, "The reader driver does not meet minimal requirements for support"},
    {0x8010001B, "The reader driver did not produce a unique reader name"},
    {0x8010001C, "The smart card does not meet minimal requirements for support"},
    {0x8010001D, "The Smart card resource manager is not running"},
    {0x8010001E, "The Smart card resource manager has shut down"},
    {0x80100065,
     "The reader cannot communicate with the smart card, due to ATR configuration conflicts"},
    {0x80100066, "The smart card is not responding to a reset"},
    {0x80100067, "Power has been removed from the smart card, so that further communication is "
                 "not possible"},
    {0x80100068, "The smart card has been reset, so any shared state information is invalid"},
    {0x80100069, "The smart card has been removed, so that further communication is not possible"},
    {0x80101001, "No reader specified"},
    {0x80101002, "Send buffer too small"},
    {0x80101003, "The specified reader does not belong to the group"},
    {0x80101004, "Not connected to card"},
    {0x80101005, "Attribute string too long"},
    {0x80101006, "Reader group name unknown"},
};

// The C library's description of a system error number; empty when it has none.
std::string SystemErrorText(std::uint32_t code) {
    // Zero means no error, and a value above 0x7FFFFFFF would turn negative in the cast to int
    // further down. The bound also keeps PC/SC codes, which start with 0x8010, from being looked
    // up as system errors.
    if (code == 0 || code > 0x7FFFFFFFu) {
        return {};
    }
#ifdef _WIN32
    // winscard.dll answers some failures with the system's own error codes.
    char* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
    // buffer, hence the cast of a pointer to a pointer. FORMAT_MESSAGE_IGNORE_INSERTS leaves
    // placeholders such as %1 as they are, which is needed because no arguments are passed. On
    // failure length is 0 and buffer stays null, which LocalFree accepts.
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    std::string text = length > 0 ? std::string(buffer, length) : std::string();
    ::LocalFree(buffer);
    // System messages usually end in a line break, which would otherwise end up inside the
    // exception text.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
#else
    // Gives the untranslated description, so the text stays English whatever the locale, and null
    // for a number it does not know.
    const char* text = ::strerrordesc_np(static_cast<int>(code));
    return text != nullptr ? std::string(text) : std::string();
#endif
}

// pcsc_stringify_error writes into one static buffer, so calls are serialised and copied.
std::mutex& StringifyLock() {
    // A function-local static is built on first use, even with several threads arriving at once,
    // so the lock is ready however early an error text is asked for.
    static std::mutex lock;
    return lock;
}

// Calls an entry point, or answers SCARD_E_INVALID_TARGET without touching anything when the
// library lacks it.
template <typename TEntryPoint, typename... TArgs>
LONG Forward(TEntryPoint entryPoint, TArgs... args) {
    // Output parameters keep the caller's values in this case, so a caller must look at the result
    // before it reads a handle or a length.
    if (entryPoint == nullptr) {
        return SCARD_E_INVALID_TARGET;
    }
    return entryPoint(args...);
}

} // namespace

// Every function pointer has its null initialiser applied before this body runs, so the early
// return leaves an object whose operations all answer through Forward's null check.
TSCardLibrary::TSCardLibrary(const char* libraryName) : FWinSCard(libraryName) {
    if (!FWinSCard.Loaded()) {
        return;
    }
    // Table order; a name the library lacks leaves its pointer null and the lookup goes on.
    FSCardFreeMemory = Lookup("SCardFreeMemory");
    // The compiler cannot check these casts: the export name and the member's type must describe
    // the same function, or the call passes its arguments wrongly. Calls that pass strings go
    // through LookupText, the others through Lookup.
    FSCardTransmit = reinterpret_cast<decltype(FSCardTransmit)>(Lookup("SCardTransmit"));
    FSCardEstablishContext =
        reinterpret_cast<decltype(FSCardEstablishContext)>(Lookup("SCardEstablishContext"));
    FSCardReleaseContext =
        reinterpret_cast<decltype(FSCardReleaseContext)>(Lookup("SCardReleaseContext"));
    FSCardCancel = reinterpret_cast<decltype(FSCardCancel)>(Lookup("SCardCancel"));
    FSCardListReaders =
        reinterpret_cast<decltype(FSCardListReaders)>(LookupText("SCardListReaders"));
    FSCardListReaderGroups =
        reinterpret_cast<decltype(FSCardListReaderGroups)>(LookupText("SCardListReaderGroups"));
    FSCardListCards = LookupText("SCardListCards");
    // pcsc-lite does not export the calls that edit the reader database, so there this pointer and
    // those for groups and forgetting stay null and their operations answer
    // SCARD_E_INVALID_TARGET.
    FSCardIntroduceReader =
        reinterpret_cast<decltype(FSCardIntroduceReader)>(LookupText("SCardIntroduceReader"));
    FSCardAddReaderToGroup =
        reinterpret_cast<decltype(FSCardAddReaderToGroup)>(LookupText("SCardAddReaderToGroup"));
    FSCardRemoveReaderFromGroup = reinterpret_cast<decltype(FSCardRemoveReaderFromGroup)>(
        LookupText("SCardRemoveReaderFromGroup"));
    FSCardForgetReader =
        reinterpret_cast<decltype(FSCardForgetReader)>(LookupText("SCardForgetReader"));
    FSCardConnect = reinterpret_cast<decltype(FSCardConnect)>(LookupText("SCardConnect"));
    // Takes a card handle and no text, so winscard.dll exports it under the plain name only;
    // LookupText would ask for SCardReconnectA and get nothing.
    FSCardReconnect = reinterpret_cast<decltype(FSCardReconnect)>(Lookup("SCardReconnect"));
    FSCardDisconnect = reinterpret_cast<decltype(FSCardDisconnect)>(Lookup("SCardDisconnect"));
    FSCardState = Lookup("SCardState");
    FSCardBeginTransaction =
        reinterpret_cast<decltype(FSCardBeginTransaction)>(Lookup("SCardBeginTransaction"));
    FSCardEndTransaction =
        reinterpret_cast<decltype(FSCardEndTransaction)>(Lookup("SCardEndTransaction"));
    FSCardIntroduceReaderGroup = reinterpret_cast<decltype(FSCardIntroduceReaderGroup)>(
        LookupText("SCardIntroduceReaderGroup"));
    FSCardForgetReaderGroup =
        reinterpret_cast<decltype(FSCardForgetReaderGroup)>(LookupText("SCardForgetReaderGroup"));
    FSCardIntroduceCardType = LookupText("SCardIntroduceCardType");
    FSCardControl = reinterpret_cast<decltype(FSCardControl)>(Lookup("SCardControl"));
    // The text here is the reader name inside each SCARD_READERSTATE, which is why this call has
    // an ANSI form although no parameter is a string.
    FSCardGetStatusChange =
        reinterpret_cast<decltype(FSCardGetStatusChange)>(LookupText("SCardGetStatusChange"));
    FSCardLocateCards =
        reinterpret_cast<decltype(FSCardLocateCards)>(LookupText("SCardLocateCards"));
    FSCardGetAttrib = reinterpret_cast<decltype(FSCardGetAttrib)>(Lookup("SCardGetAttrib"));
    FSCardSetAttrib = reinterpret_cast<decltype(FSCardSetAttrib)>(Lookup("SCardSetAttrib"));
    // An extra of pcsc-lite that winscard.dll lacks; on Windows the pointer stays null and error
    // texts come from the system instead.
    FPcscStringifyError =
        reinterpret_cast<decltype(FPcscStringifyError)>(Lookup("pcsc_stringify_error"));
}

TSCardLibrary::~TSCardLibrary() = default;

void* TSCardLibrary::Lookup(const char* exportName) const {
    return FWinSCard.Symbol(exportName);
}

// On Windows SCardConnect is looked up as SCardConnectA; elsewhere the name is used unchanged. The
// joined string is a temporary that lives until Symbol returns, so its pointer must not be kept.
void* TSCardLibrary::LookupText(const char* exportName) const {
#ifdef _WIN32
    // winscard.dll exports each call that takes text twice; the program's are the ANSI ones.
    return FWinSCard.Symbol((std::string(exportName) + "A").c_str());
#else
    return FWinSCard.Symbol(exportName);
#endif
}

// pcbRecvLength is read as the size of pbRecvBuffer and overwritten with the length of the reply,
// so it has to be set again before each call. pioSendPci must match the protocol that SCardConnect
// or SCardReconnect reported, PciT0 or PciT1.
LONG TSCardLibrary::SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci,
                                  LPCBYTE pbSendBuffer, DWORD cbSendLength,
                                  SCARD_IO_REQUEST* pioRecvPci, LPBYTE pbRecvBuffer,
                                  LPDWORD pcbRecvLength) const {
    return Forward(FSCardTransmit, hCard, pioSendPci, pbSendBuffer, cbSendLength, pioRecvPci,
                   pbRecvBuffer, pcbRecvLength);
}

LONG TSCardLibrary::SCardEstablishContext(DWORD dwScope, LPCVOID pvReserved1, LPCVOID pvReserved2,
                                          LPSCARDCONTEXT phContext) const {
    return Forward(FSCardEstablishContext, dwScope, pvReserved1, pvReserved2, phContext);
}

LONG TSCardLibrary::SCardReleaseContext(SCARDCONTEXT hContext) const {
    return Forward(FSCardReleaseContext, hContext);
}

// Ends a wait in SCardGetStatusChange on the same context, so it is called from a thread other
// than the waiting one.
LONG TSCardLibrary::SCardCancel(SCARDCONTEXT hContext) const {
    return Forward(FSCardCancel, hContext);
}

// A null mszReaders asks only for the length needed, including the final NULs, which comes back in
// pcchReaders. This class has no operation that frees memory the library allocates, so callers
// bring their own buffer.
LONG TSCardLibrary::SCardListReaders(SCARDCONTEXT hContext, LPCSTR mszGroups, LPSTR mszReaders,
                                     LPDWORD pcchReaders) const {
    return Forward(FSCardListReaders, hContext, mszGroups, mszReaders, pcchReaders);
}

LONG TSCardLibrary::SCardListReaderGroups(SCARDCONTEXT hContext, LPSTR mszGroups,
                                          LPDWORD pcchGroups) const {
    return Forward(FSCardListReaderGroups, hContext, mszGroups, pcchGroups);
}

LONG TSCardLibrary::SCardIntroduceReader(SCARDCONTEXT hContext, LPCSTR szReaderName,
                                         LPCSTR szDeviceName) const {
    return Forward(FSCardIntroduceReader, hContext, szReaderName, szDeviceName);
}

LONG TSCardLibrary::SCardAddReaderToGroup(SCARDCONTEXT hContext, LPCSTR szReaderName,
                                          LPCSTR szGroupName) const {
    return Forward(FSCardAddReaderToGroup, hContext, szReaderName, szGroupName);
}

LONG TSCardLibrary::SCardRemoveReaderFromGroup(SCARDCONTEXT hContext, LPCSTR szReaderName,
                                               LPCSTR szGroupName) const {
    return Forward(FSCardRemoveReaderFromGroup, hContext, szReaderName, szGroupName);
}

LONG TSCardLibrary::SCardForgetReader(SCARDCONTEXT hContext, LPCSTR szReaderName) const {
    return Forward(FSCardForgetReader, hContext, szReaderName);
}

LONG TSCardLibrary::SCardConnect(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode,
                                 DWORD dwPreferredProtocols, LPSCARDHANDLE phCard,
                                 LPDWORD pdwActiveProtocol) const {
    return Forward(FSCardConnect, hContext, szReader, dwShareMode, dwPreferredProtocols, phCard,
                   pdwActiveProtocol);
}

// Keeps the same card handle, which makes it the way to go on after SCARD_W_RESET_CARD without a
// new SCardConnect. The active protocol may change, so the header passed to SCardTransmit has to
// be chosen again.
LONG TSCardLibrary::SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols,
                                   DWORD dwInitialization, LPDWORD pdwActiveProtocol) const {
    return Forward(FSCardReconnect, hCard, dwShareMode, dwPreferredProtocols, dwInitialization,
                   pdwActiveProtocol);
}

LONG TSCardLibrary::SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) const {
    return Forward(FSCardDisconnect, hCard, dwDisposition);
}

// Waits while another connection holds a transaction on the card. Each success needs a matching
// SCardEndTransaction, or other programs stay shut out until the handle is closed.
LONG TSCardLibrary::SCardBeginTransaction(SCARDHANDLE hCard) const {
    return Forward(FSCardBeginTransaction, hCard);
}

LONG TSCardLibrary::SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition) const {
    return Forward(FSCardEndTransaction, hCard, dwDisposition);
}

LONG TSCardLibrary::SCardIntroduceReaderGroup(SCARDCONTEXT hContext, LPCSTR szGroupName) const {
    return Forward(FSCardIntroduceReaderGroup, hContext, szGroupName);
}

LONG TSCardLibrary::SCardForgetReaderGroup(SCARDCONTEXT hContext, LPCSTR szGroupName) const {
    return Forward(FSCardForgetReaderGroup, hContext, szGroupName);
}

LONG TSCardLibrary::SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID pbSendBuffer,
                                 DWORD cbSendLength, LPVOID pbRecvBuffer, DWORD cbRecvLength,
                                 LPDWORD lpBytesReturned) const {
    return Forward(FSCardControl, hCard, dwControlCode, pbSendBuffer, cbSendLength, pbRecvBuffer,
                   cbRecvLength, lpBytesReturned);
}

// Blocks until a reader's state differs from the dwCurrentState given for it, or until dwTimeout
// milliseconds pass. The timeout comes back as SCARD_E_TIMEOUT, which a polling caller lists among
// the answers of Call to avoid an exception.
LONG TSCardLibrary::SCardGetStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout,
                                         SCARD_READERSTATE* rgReaderStates, DWORD cReaders) const {
    return Forward(FSCardGetStatusChange, hContext, dwTimeout, rgReaderStates, cReaders);
}

LONG TSCardLibrary::SCardLocateCards(SCARDCONTEXT hContext, LPCSTR mszCards,
                                     SCARD_READERSTATE* rgReaderStates, DWORD cReaders) const {
    return Forward(FSCardLocateCards, hContext, mszCards, rgReaderStates, cReaders);
}

LONG TSCardLibrary::SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr,
                                   LPDWORD pcbAttrLen) const {
    return Forward(FSCardGetAttrib, hCard, dwAttrId, pbAttr, pcbAttrLen);
}

// The reference accepts only a modifiable variable, not a literal. Forward deduces its parameters
// by value, so the library receives a copy and the caller's variable is not changed.
LONG TSCardLibrary::SCardSetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPCBYTE pbAttr,
                                   DWORD& cbAttrLen) const {
    return Forward(FSCardSetAttrib, hCard, dwAttrId, pbAttr, cbAttrLen);
}

int TSCardLibrary::SCardAvailability() const {
    if (!Loaded()) {
        return 1;
    }
    SCARDCONTEXT context = 0;
    // Also taken when the library loaded but lacks SCardEstablishContext, because Forward's
    // SCARD_E_INVALID_TARGET is not success; the answer is then 2, not 1.
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
        return 2;
    }
    SCardReleaseContext(context);
    return 0;
}

std::string TSCardLibrary::LibraryErrorText(LONG code) const {
    if (FPcscStringifyError == nullptr) {
        return {};
    }
    std::string text;
    {
        // The copy into text has to happen before the lock is released, since another thread's
        // call may overwrite the buffer that raw points to.
        std::lock_guard lock(StringifyLock());
        const char* raw = FPcscStringifyError(code);
        text = raw != nullptr ? raw : "";
    }
    // pcsc-lite answers codes it does not know with "Unknown error: 0x…".
    if (std::string_view(text).starts_with("Unknown error")) {
        return {};
    }
    return text;
}

// The first caller loads the library while concurrent callers wait. The constructor of
// TSCardLibrary must not lead back here, for example through SCardErrorText with a code outside
// the table, because re-entering the initialisation of a static is undefined.
const TSCardLibrary& SCardLib() {
    static const TSCardLibrary library;
    return library;
}

std::string SCardErrorText(LONG code) {
    // Narrowing gives the same 32 bits whether LONG holds the code as a negative or as a large
    // positive number.
    const auto pattern = static_cast<std::uint32_t>(code);
    for (const TCodeText& entry : ResultCodeTexts) {
        if (entry.Code == pattern) {
            return entry.Text;
        }
    }
    // On Linux, code 2 has no row and pcsc-lite does not know it, so the system's text is used and
    // the result is "Error 0x00000002:No such file or directory", without a blank after the colon.
    std::string systemText = SCardLib().LibraryErrorText(code);
    if (systemText.empty()) {
        systemText = SystemErrorText(pattern);
    }
    // The frame needs 17 characters and a NUL, so 24 bytes are enough for any 32-bit code.
    char frame[24];
    std::snprintf(frame, sizeof frame, "Error 0x%08X:", static_cast<unsigned>(pattern));
    std::string result = frame + systemText;
    // Covers the library's text as well, which arrives untrimmed. The colon of the frame stops the
    // loop when no text follows it.
    while (!result.empty() && (result.back() == '\r' || result.back() == '\n')) {
        result.pop_back();
    }
    return result;
}

// For results obtained without Call; the exception carries the code's text but no entry point
// name.
void CheckSCardResult(LONG code) {
    if (code != SCARD_S_SUCCESS) {
        throw ESCardError(code);
    }
}

// Defined here so that the Call template in the header can throw without seeing the definition of
// ESCardError.
void RaiseFailedCall(LONG code, const char* entryPoint) {
    throw ESCardError::FromCall(code, entryPoint);
}

// The formulas differ by platform: 3400 becomes 0x42000D48 with pcsc-lite and 0x00313520 on
// Windows, so a control code must not be stored on one and used on the other.
DWORD SCardCtlCode(DWORD code) {
    return SCARD_CTL_CODE(code);
}

// Sorts codes into the few kinds a caller reacts to differently. The service test comes first and
// wins over any case below it.
TSCardFailure ESCardError::Failure() const {
    if (IsServiceGone(ErrorCode)) {
        return TSCardFailure::ServiceGone;
    }
    switch (ErrorCode) {
    case SCARD_F_COMM_ERROR:
        return TSCardFailure::ServiceRefused;
    case SCARD_W_REMOVED_CARD:
        return TSCardFailure::CardRemoved;
    case SCARD_W_RESET_CARD:
        return TSCardFailure::CardReset;
    case SCARD_E_NO_SMARTCARD:
        return TSCardFailure::NoCard;
    // Four different conditions share one answer: another program holds the card, the protocols do
    // not fit, or the card is without power or silent. A caller that must tell them apart has to
    // read ErrorCode.
    case SCARD_E_SHARING_VIOLATION:
    case SCARD_E_PROTO_MISMATCH:
    case SCARD_W_UNPOWERED_CARD:
    case SCARD_W_UNRESPONSIVE_CARD:
        return TSCardFailure::CardBusy;
    default:
        return TSCardFailure::Other;
    }
}

ESCardError::ESCardError(LONG code) : core::Exception(SCardErrorText(code)), ErrorCode(code) {}

// A code of -1 means there is no result code to explain, so the text stands alone. Otherwise the
// code's text follows after a blank: "Send failed" with 0x80101004 gives "Send failed Not
// connected to card".
ESCardError::ESCardError(LONG code, const std::string& text)
    : core::Exception(code == -1 ? text : text + " " + SCardErrorText(code)), ErrorCode(code) {}

} // namespace tal::pcsc
