// What an emulated card holds: synthetic content made from a seed and the record counts of EF
// Application_Identification, or the files of a card download image.
#pragma once

#include "CardImage.h"
#include "TachoCard.h"

#include <cstdint>

namespace tachosim {

enum class TCardKind : std::uint8_t { ckDriver = 1, ckWorkshop = 2 };

struct TGeneratorOptions {
    TCardKind Kind = TCardKind::ckDriver;
    std::uint32_t Seed = 1;
    int EventsPerType = 0;  // n1
    int FaultsPerType = 0;  // n2
    int ActivityLength = 0; // n6, bytes of the activity ring
    int Vehicles = 0;       // n3
    int Places = 0;         // n4
    int Calibrations = 0;   // n5, workshop cards only
};

// The largest driver card (the usual issue) or the smallest workshop card the regulation allows.
TGeneratorOptions DefaultGeneratorOptions(TCardKind kind);

// Throws std::invalid_argument when a count does not fit its field in EF
// Application_Identification.
TCardContent GenerateCard(const TGeneratorOptions& options, const TCardSigner& signer);

// The files of an image; its signature records are replayed when replaySignatures is set.
// Throws std::runtime_error when the image holds no EF Application_Identification data.
TCardContent ContentFromImage(const std::vector<TImageRecord>& records, bool replaySignatures);

// Overwrites typeOfTachographCardId (byte 0 of EF 0501), to present a card of another type.
void SetCardType(TCardContent& content, std::uint8_t cardType);

} // namespace tachosim

namespace tachosim {

// A download image of every file of the card, in the order of the download procedure (EF ICC,
// EF IC, 0501, C100, C108, 0520, then the rest by identifier), each file of DF Tachograph but the
// certificates followed by its signature (replayed where the content has one).
std::vector<TImageRecord> ImageOfCard(const TCardContent& content, const TCardSigner& signer);

} // namespace tachosim
