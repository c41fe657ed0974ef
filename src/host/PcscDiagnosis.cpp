/*
 * Finds out whether the smart-card service can be used by trying to establish a context, and words
 * the outcome as an alert, as a line for the log or as JSON. DiagnoseService makes the attempt;
 * the two functions without parameters call it and return text, while the detail and JSON
 * functions only format a diagnosis they are given. No result is kept, so each new diagnosis asks
 * the service again.
 */
#include "host/PcscDiagnosis.h"

#include "pcsc/ESCardError.h"
#include "pcsc/SCardContext.h"
#include "service/rest/JsonText.h"

namespace tal::host {

namespace {

const char* StateWord(TServiceState state) {
    switch (state) {
    case TServiceState::ssRunning:
        return "running";
    case TServiceState::ssStopped:
        return "stopped";
    case TServiceState::ssRefused:
        return "refused";
    case TServiceState::ssNoLibrary:
        return "nolibrary";
    case TServiceState::ssFailing:
        // Leaves the switch for the return below, which also answers for a value outside the
        // enumeration.
        break;
    }
    return "failing";
}

} // namespace

TServiceDiagnosis DiagnoseService(bool listReaders) {
    TServiceDiagnosis diagnosis;
    // Tested first, so that a missing library gets its own state and no context is attempted.
    if (!pcsc::SCardLib().Loaded()) {
        diagnosis.State = TServiceState::ssNoLibrary;
        diagnosis.Alert = PcscLibraryAlert;
        return diagnosis;
    }
    try {
        const pcsc::TSCardContext context = pcsc::TSCardContext::Establish(SCARD_SCOPE_SYSTEM);
        // Set before the readers are listed: if the listing throws an ESCardError, the handler
        // below replaces this state and the reader list stays empty.
        diagnosis.State = TServiceState::ssRunning;
        if (listReaders) {
            diagnosis.Readers = pcsc::ListedReaderNames(context.Handle());
        }
    } catch (const pcsc::ESCardError& e) {
        if (e.Failure() == pcsc::TSCardFailure::ServiceGone) {
            diagnosis.State = TServiceState::ssStopped;
            diagnosis.Alert = PcscServiceAlert;
        } else if (e.Failure() == pcsc::TSCardFailure::ServiceRefused) {
            diagnosis.State = TServiceState::ssRefused;
            diagnosis.Alert = PcscAccessRefusedAlert;
        } else {
            diagnosis.State = TServiceState::ssFailing;
            diagnosis.Alert = std::string(PcscServiceFailing) + std::string(e.what());
        }
    }
    return diagnosis;
}

std::string DiagnosisDetail(const TServiceDiagnosis& diagnosis) {
    if (diagnosis.State == TServiceState::ssStopped) {
        return diagnosis.Alert + " (" + PcscServiceRemedy + ")";
    }
    return diagnosis.Alert;
}

std::string DiagnosePcscService() {
    // The alert does not depend on the readers, so they are not asked for.
    return DiagnoseService(false).Alert;
}

std::string DiagnosePcscServiceInDetail() {
    return DiagnosisDetail(DiagnoseService(false));
}

std::string DiagnosisJson(const TServiceDiagnosis& diagnosis, const std::string& lastAlert,
                          const service::TDownloadCourse& download) {
    std::string readers;
    for (const std::string& reader : diagnosis.Readers) {
        readers += (readers.empty() ? "" : ",") + service::rest::JsonString(reader);
    }
    // Free text goes through JsonString, while the state words are written between plain quotes.
    // Verified has three outcomes: null when it holds no value, otherwise true or false.
    return std::string("{\"service\":\"") + StateWord(diagnosis.State) + "\",\"readers\":[" +
           readers + "],\"lastAlert\":" + service::rest::JsonString(lastAlert) +
           ",\"download\":{\"state\":\"" + service::DownloadStateWord(download.State) +
           "\",\"reason\":" + service::rest::JsonString(download.Reason) +
           ",\"verdict\":" + service::rest::JsonString(download.Verdict) + ",\"verified\":" +
           (download.Verified ? (*download.Verified ? "true" : "false") : "null") + "}}";
}

} // namespace tal::host
