// What keeps the program from the smart-card service, told in the words of its alerts: the PC/SC
// library missing, the service not running (neither started nor socket-activated), or the
// service refusing this session (its polkit rules let only local, active sessions in). Each is
// recognised from the answer of a real attempt to reach the service.
#pragma once

#include "service/TalCardService.h"

#include <string>
#include <vector>

namespace tal::host {

#ifdef _WIN32
// The Windows smart-card service (SCardSvr, "Carte à puce") and its library, winscard.dll.
inline constexpr const char* PcscServiceAlert =
    "Service carte à puce arrêté : les cartes ne peuvent pas être lues ; démarrez le service "
    "« Carte à puce » ou demandez-le à l'administrateur";
inline constexpr const char* PcscServiceRemedy =
    "SCardSvr injoignable (SCARD_E_NO_SERVICE) : services.msc, « Carte à puce »";
inline constexpr const char* PcscAccessRefusedAlert =
    "Accès au service carte à puce refusé pour cette session : demandez l'accès à "
    "l'administrateur";
inline constexpr const char* PcscLibraryAlert =
    "Bibliothèque PC/SC absente : winscard.dll introuvable dans le dossier du système";
inline constexpr const char* PcscServiceFailing = "Service carte à puce (SCardSvr) : ";
#else
inline constexpr const char* PcscServiceAlert =
    "Service carte à puce arrêté : les cartes ne peuvent pas être lues ; demandez à "
    "l'administrateur de le démarrer";
// The technical side, for the log and the command line.
inline constexpr const char* PcscServiceRemedy =
    "pcscd injoignable : sudo systemctl enable --now pcscd.socket";
// pcscd built with polkit accepts the connection, asks polkit, and closes it on a refusal
// before it answers the library's first message: the library then reports a communication
// failure (SCARD_F_COMM_ERROR) from establishing the context.
inline constexpr const char* PcscAccessRefusedAlert =
    "Accès au service carte à puce refusé (règles polkit de pcscd : session distante ou "
    "inactive) : ouvrez une session locale ou demandez une règle à l'administrateur";
inline constexpr const char* PcscLibraryAlert =
    "Bibliothèque PC/SC absente : installez le paquet libpcsclite1 et le service pcscd";
// Before the service's own text of any other failure.
inline constexpr const char* PcscServiceFailing = "Service carte à puce (pcscd) : ";
#endif

enum class TServiceState { ssRunning, ssStopped, ssRefused, ssNoLibrary, ssFailing };

// The service as a page may be told it: its state, the alert's text when it cannot be used, the
// readers it lists when it can (asked for only when listReaders is set).
struct TServiceDiagnosis {
    TServiceState State = TServiceState::ssFailing;
    std::string Alert;
    std::vector<std::string> Readers;
};
TServiceDiagnosis DiagnoseService(bool listReaders = true);

// The diagnosis for the log and the command line: the alert, with what an administrator runs
// when the service is stopped. Empty when the service can be used.
std::string DiagnosisDetail(const TServiceDiagnosis& diagnosis);

// Empty when a context of the service can be had; otherwise the alert's text (for an answer
// that is neither of the two above: the service's refusal with its code's text).
std::string DiagnosePcscService();
// The same with DiagnosisDetail's words.
std::string DiagnosePcscServiceInDetail();

// {"service":"running"|"stopped"|"refused"|"nolibrary"|"failing","readers":[...],
//  "lastAlert":"...","download":{"state":"none"|"reading"|"done"|"failed","reason":"...",
//  "verdict":"...","verified":true|false|null}}:
// the answer of the page's diagnosis call.
std::string DiagnosisJson(const TServiceDiagnosis& diagnosis, const std::string& lastAlert,
                          const service::TDownloadCourse& download = {});

} // namespace tal::host
