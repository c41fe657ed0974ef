// Checks a card's download image before it is handed out: the certificate chain from a root to
// the card's key, then each data record's signature with that key. It answers a report with a
// verdict per record, the chain's verdict, and the first failure in plain words (French, as the
// program's log and alerts speak).
//
// The first application (records 00/01): the Member State certificate (C108) opened with the
// European root key it names, the card certificate (C100) with the Member State key, then each
// signed file's RSASSA-PKCS1-v1_5 / SHA-1 signature with the card key. The second application
// (records 02/03, CSM_234): the MSCA_Card certificate (C108) checked with the root it names, or
// with a link certificate (the card's C109, or one among the roots) that an available root
// signed; the Card_Sign certificate (C101) with the MSCA key; each holder authorisation of its
// kind; then each signed file's ECDSA signature with the Card_Sign key.
#pragma once

#include "verify/RootStore.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tal::verify {

enum class TVerdict {
    vdGood,      // the signature or chain holds
    vdBad,       // it does not: the words say why
    vdNotSigned, // a record the card does not sign (EF ICC, EF IC, the certificates)
    vdUnchecked, // could not be checked: no root for the chain, or a chain that failed
};

struct TRecordCheck {
    std::uint16_t FileId = 0;
    int Application = 1; // 1: MF and DF Tachograph; 2: DF Tachograph_G2
    TVerdict Verdict = TVerdict::vdUnchecked;
    std::string Words;
};

struct TImageCheck {
    TVerdict Chain = TVerdict::vdUnchecked; // the first application's
    std::string ChainWords;
    // The second application's, on a second-generation card (vdNotSigned on another).
    TVerdict G2Chain = TVerdict::vdNotSigned;
    std::string G2ChainWords;
    std::vector<TRecordCheck> Records; // the data records, in the image's order
    // The first thing that did not hold, in words; empty when every check held.
    std::string FirstFailure;
    // Every chain and every signed record checked and good, each signed file of the download
    // signed once, the files that name the card there, and both applications of one card.
    bool Verified() const;
};

// Larger than any card's download (the largest, a second-generation workshop card of version 2,
// is a few hundred kilobytes): a file this large is refused unread.
inline constexpr std::size_t LargestCardImage = 2 * 1024 * 1024;

TImageCheck VerifyCardImage(std::span<const std::uint8_t> image, const TRootStore& roots);

} // namespace tal::verify
