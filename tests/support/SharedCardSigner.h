// One RSA card key for a whole test program: making a key takes a while, and no test needs its
// own.
#pragma once

#include "CardSigner.h"

namespace tal::testing {

inline const tachosim::TCardSigner& SharedCardSigner() {
    static const tachosim::TCardSigner signer;
    return signer;
}

} // namespace tal::testing
