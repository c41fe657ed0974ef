#include "host/PcscDiagnosis.h"

#include "pcsc/ESCardError.h"
#include "pcsc/SCardContext.h"

namespace tal::host {

std::string DiagnosePcscService() {
    if (!pcsc::SCardLib().Loaded()) {
        return PcscLibraryAlert;
    }
    try {
        pcsc::TSCardContext::Establish(SCARD_SCOPE_SYSTEM);
        return {};
    } catch (const pcsc::ESCardError& e) {
        if (e.ErrorCode == SCARD_E_NO_SERVICE) {
            return PcscServiceAlert;
        }
        if (e.ErrorCode == SCARD_F_COMM_ERROR) {
            return PcscAccessRefusedAlert;
        }
        return "Service carte à puce (pcscd) : " + std::string(e.what());
    }
}

} // namespace tal::host
