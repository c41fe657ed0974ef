// Run-time binding of the PC/SC library (pcsc-lite's libpcsclite.so.1) and the English texts of
// PC/SC result codes. A machine without the library, or with one that lacks an entry point, still
// runs: the affected forwarding operations answer SCARD_E_INVALID_TARGET and touch nothing.
#pragma once

#include "core/SharedLibrary.h"
#include "pcsc/PcscApi.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>

namespace tal::pcsc {

// Raises ESCardError for a failed call of the named entry point.
[[noreturn]] void RaiseFailedCall(LONG code, const char* entryPoint);

// Result codes of this layer, in the PC/SC facility just above the standard range.
inline constexpr LONG SCARDMAN_E_NO_READER = static_cast<LONG>(0x80101001);
inline constexpr LONG SCARDMAN_E_SEND_BUFFER_TOO_SMALL = static_cast<LONG>(0x80101002);
inline constexpr LONG SCARDMAN_E_READER_NOT_IN_GROUP = static_cast<LONG>(0x80101003);
inline constexpr LONG SCARDMAN_E_NOT_CONNECTED = static_cast<LONG>(0x80101004);
inline constexpr LONG SCARDMAN_E_ATTRIBUTE_TOO_LONG = static_cast<LONG>(0x80101005);
inline constexpr LONG SCARDMAN_E_UNKNOWN_GROUP = static_cast<LONG>(0x80101006);

// Protocol headers for SCardTransmit, with the values pcsc-lite's own g_rgSCardT0Pci and
// g_rgSCardT1Pci hold (the library is not linked, so its globals cannot be named).
inline constexpr SCARD_IO_REQUEST PciT0{SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
inline constexpr SCARD_IO_REQUEST PciT1{SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};

#ifdef _WIN32
inline constexpr const char* PcscLibraryName = "winscard.dll";
#else
inline constexpr const char* PcscLibraryName = "libpcsclite.so.1";
#endif

// One loaded PC/SC library with one forwarding operation per entry point. The pointers are
// written in the constructor only, so a constructed binding may be used from any thread.
class TSCardLibrary {
public:
    // Loads the library by name; a library that cannot be loaded leaves every pointer null.
    explicit TSCardLibrary(const char* libraryName = PcscLibraryName);
    ~TSCardLibrary();
    TSCardLibrary(const TSCardLibrary&) = delete;
    TSCardLibrary& operator=(const TSCardLibrary&) = delete;

    bool Loaded() const { return FWinSCard.Loaded(); }

    LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci, LPCBYTE pbSendBuffer,
                       DWORD cbSendLength, SCARD_IO_REQUEST* pioRecvPci, LPBYTE pbRecvBuffer,
                       LPDWORD pcbRecvLength) const;
    LONG SCardEstablishContext(DWORD dwScope, LPCVOID pvReserved1, LPCVOID pvReserved2,
                               LPSCARDCONTEXT phContext) const;
    LONG SCardReleaseContext(SCARDCONTEXT hContext) const;
    LONG SCardCancel(SCARDCONTEXT hContext) const;
    LONG SCardListReaders(SCARDCONTEXT hContext, LPCSTR mszGroups, LPSTR mszReaders,
                          LPDWORD pcchReaders) const;
    LONG SCardListReaderGroups(SCARDCONTEXT hContext, LPSTR mszGroups, LPDWORD pcchGroups) const;
    LONG SCardIntroduceReader(SCARDCONTEXT hContext, LPCSTR szReaderName,
                              LPCSTR szDeviceName) const;
    LONG SCardAddReaderToGroup(SCARDCONTEXT hContext, LPCSTR szReaderName,
                               LPCSTR szGroupName) const;
    LONG SCardRemoveReaderFromGroup(SCARDCONTEXT hContext, LPCSTR szReaderName,
                                    LPCSTR szGroupName) const;
    LONG SCardForgetReader(SCARDCONTEXT hContext, LPCSTR szReaderName) const;
    LONG SCardConnect(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode,
                      DWORD dwPreferredProtocols, LPSCARDHANDLE phCard,
                      LPDWORD pdwActiveProtocol) const;
    LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols,
                        DWORD dwInitialization, LPDWORD pdwActiveProtocol) const;
    LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) const;
    LONG SCardBeginTransaction(SCARDHANDLE hCard) const;
    LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition) const;
    LONG SCardIntroduceReaderGroup(SCARDCONTEXT hContext, LPCSTR szGroupName) const;
    LONG SCardForgetReaderGroup(SCARDCONTEXT hContext, LPCSTR szGroupName) const;
    LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID pbSendBuffer,
                      DWORD cbSendLength, LPVOID pbRecvBuffer, DWORD cbRecvLength,
                      LPDWORD lpBytesReturned) const;
    LONG SCardGetStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout,
                              SCARD_READERSTATE* rgReaderStates, DWORD cReaders) const;
    LONG SCardLocateCards(SCARDCONTEXT hContext, LPCSTR mszCards, SCARD_READERSTATE* rgReaderStates,
                          DWORD cReaders) const;
    LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen) const;
    // Takes the attribute length by reference and passes its value on.
    LONG SCardSetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPCBYTE pbAttr, DWORD& cbAttrLen) const;

    // The one checked path to the library: calls a forwarding operation and returns its result
    // when it is SCARD_S_SUCCESS or one of the codes the caller takes as an answer (a timeout, an
    // unsupported attribute); any other result raises ESCardError naming the entry point.
    template <typename TOperation, typename... TArgs>
    LONG Call(const char* entryPoint, std::initializer_list<LONG> answers, TOperation operation,
              TArgs&&... args) const {
        const LONG result = (this->*operation)(std::forward<TArgs>(args)...);
        if (result != SCARD_S_SUCCESS &&
            std::find(answers.begin(), answers.end(), result) == answers.end()) {
            RaiseFailedCall(result, entryPoint);
        }
        return result;
    }

    // 0 when a system-scope context can be had (and is released again), 1 when the library is
    // not loaded, 2 when the smart-card service refuses a context.
    int SCardAvailability() const;

    // The library's own text for a code; empty when the library is absent or has none for it.
    std::string LibraryErrorText(LONG code) const;

private:
    using TIntroduceReader = LONG (*)(SCARDCONTEXT, LPCSTR, LPCSTR);
    using TReaderAndGroup = LONG (*)(SCARDCONTEXT, LPCSTR, LPCSTR);
    using TNameOnly = LONG (*)(SCARDCONTEXT, LPCSTR);
    using TLocateCards = LONG (*)(SCARDCONTEXT, LPCSTR, SCARD_READERSTATE*, DWORD);
    using TStringifyError = const char* (*)(LONG);

    void* Lookup(const char* exportName) const;
    // An entry point that takes or gives text: its ANSI form where the library has two.
    void* LookupText(const char* exportName) const;

    core::TSharedLibrary FWinSCard;
    // Looked up like the others but never called.
    void* FSCardFreeMemory = nullptr;
    void* FSCardListCards = nullptr;
    void* FSCardState = nullptr;
    void* FSCardIntroduceCardType = nullptr;

    decltype(&::SCardTransmit) FSCardTransmit = nullptr;
    decltype(&::SCardEstablishContext) FSCardEstablishContext = nullptr;
    decltype(&::SCardReleaseContext) FSCardReleaseContext = nullptr;
    decltype(&::SCardCancel) FSCardCancel = nullptr;
    decltype(&::SCardListReaders) FSCardListReaders = nullptr;
    decltype(&::SCardListReaderGroups) FSCardListReaderGroups = nullptr;
    TIntroduceReader FSCardIntroduceReader = nullptr;
    TReaderAndGroup FSCardAddReaderToGroup = nullptr;
    TReaderAndGroup FSCardRemoveReaderFromGroup = nullptr;
    TNameOnly FSCardForgetReader = nullptr;
    decltype(&::SCardConnect) FSCardConnect = nullptr;
    decltype(&::SCardReconnect) FSCardReconnect = nullptr;
    decltype(&::SCardDisconnect) FSCardDisconnect = nullptr;
    decltype(&::SCardBeginTransaction) FSCardBeginTransaction = nullptr;
    decltype(&::SCardEndTransaction) FSCardEndTransaction = nullptr;
    TNameOnly FSCardIntroduceReaderGroup = nullptr;
    TNameOnly FSCardForgetReaderGroup = nullptr;
    decltype(&::SCardControl) FSCardControl = nullptr;
    decltype(&::SCardGetStatusChange) FSCardGetStatusChange = nullptr;
    TLocateCards FSCardLocateCards = nullptr;
    decltype(&::SCardGetAttrib) FSCardGetAttrib = nullptr;
    decltype(&::SCardSetAttrib) FSCardSetAttrib = nullptr;
    TStringifyError FPcscStringifyError = nullptr;
};

// The process's binding, loaded on first use and kept until the process ends.
const TSCardLibrary& SCardLib();

// The English text of a result code; codes outside the fixed table get "Error 0x%08X:" followed
// by the library's or the system's text (nothing after the colon when neither has one).
std::string SCardErrorText(LONG code);

// Raises ESCardError for any code but SCARD_S_SUCCESS.
void CheckSCardResult(LONG code);

// SCARD_CALL(Transmit, card, ...) calls SCardTransmit through the process's binding and raises
// ESCardError naming "SCardTransmit" for any result but success.
// SCARD_CALL_ANSWERING({SCARD_E_TIMEOUT}, GetStatusChange, ...) also returns the listed codes.
#define SCARD_CALL(Name, ...)                                                                      \
    ::tal::pcsc::SCardLib().Call("SCard" #Name, {}, &::tal::pcsc::TSCardLibrary::SCard##Name,      \
                                 __VA_ARGS__)
#define SCARD_CALL_ANSWERING(Answers, Name, ...)                                                   \
    ::tal::pcsc::SCardLib().Call("SCard" #Name, Answers, &::tal::pcsc::TSCardLibrary::SCard##Name, \
                                 __VA_ARGS__)

// The control code for SCardControl, by the platform's own formula (pcsc-lite: 0x42000000 + code).
DWORD SCardCtlCode(DWORD code);

inline int SCardAvailability() {
    return SCardLib().SCardAvailability();
}

} // namespace tal::pcsc
