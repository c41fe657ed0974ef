// What an emulated card holds: synthetic content made from a seed and the record counts of EF
// Application_Identification (of both applications on a second-generation card, with a test PKI
// of its own), or the files of a card download image.
#pragma once

#include "CardImage.h"
#include "TachoCard.h"

#include <cstdint>
#include <string>

namespace tachosim {

enum class TCardKind : std::uint8_t { ckDriver = 1, ckWorkshop = 2 };
// A first-generation card, or a second-generation one of version 1 (2019) or 2 (2023).
enum class TCardGeneration { cgFirst, cgSecondV1, cgSecondV2 };

// The record counts of DF Tachograph_G2's EF Application_Identification (and of
// Application_Identification_V2 on version 2).
struct TG2Counts {
    int EventsPerType = 0;         // n1
    int FaultsPerType = 0;         // n2
    int ActivityLength = 0;        // n6
    int Vehicles = 0;              // n3
    int Places = 0;                // n4
    int Calibrations = 0;          // n5, workshop cards only
    int GnssPlaces = 0;            // n8
    int SpecificConditions = 0;    // n9
    int VehicleUnits = 0;          // n7
    int BorderCrossings = 0;       // n10, version 2
    int LoadUnloadOperations = 0;  // n11, version 2
    int LoadTypeEntries = 0;       // n12, version 2
    int VuConfigurationLength = 0; // n13, version 2
};

struct TGeneratorOptions {
    TCardKind Kind = TCardKind::ckDriver;
    std::uint32_t Seed = 1;
    int EventsPerType = 0;  // n1
    int FaultsPerType = 0;  // n2
    int ActivityLength = 0; // n6, bytes of the activity ring
    int Vehicles = 0;       // n3
    int Places = 0;         // n4
    int Calibrations = 0;   // n5, workshop cards only
    TCardGeneration Generation = TCardGeneration::cgFirst;
    // The second application: its record counts, the curve of its keys (card, MSCA and root
    // alike), and whether a link certificate sits between the card's root and an older one.
    TG2Counts G2;
    TCurve Curve = TCurve::cvNistP256;
    bool LinkCertificate = false;
    // The card's certificates (C100 and, on a second-generation card, C101) signed by another
    // authority's key than the Member State certificate (C108) holds, under the same name: a
    // card that is not what its chain says.
    bool ForeignCardCertificate = false;
};

// The largest driver card (the usual issue) or the smallest workshop card the regulation allows;
// a first-generation card, whose second-application counts are those of version 2.
TGeneratorOptions DefaultGeneratorOptions(TCardKind kind);
// The counts of the regulation's tables for the second application (version 1: the driver card's
// values as far as they are known, see the card facts).
TG2Counts DefaultG2Counts(TCardKind kind, TCardGeneration generation);

// Throws std::invalid_argument when a count does not fit its field in EF
// Application_Identification.
TCardContent GenerateCard(const TGeneratorOptions& options, const TCardSigner& signer);

// The files of an image; its signature records are replayed when replaySignatures is set.
// Throws std::runtime_error when the image holds no EF Application_Identification data.
TCardContent ContentFromImage(const std::vector<TImageRecord>& records, bool replaySignatures);

// Throws std::invalid_argument for a generation other than 1, 2 or 2.2.
TCardGeneration GenerationByName(const std::string& name);

// Overwrites typeOfTachographCardId (byte 0 of EF 0501), to present a card of another type.
void SetCardType(TCardContent& content, std::uint8_t cardType);

} // namespace tachosim

namespace tachosim {

// A download image of every file of the card, in the order of real downloads (EF ICC, EF IC,
// 0501, C100, C108, 0520, Card_Download, 0521 or 050A, then the rest by identifier), each file of
// DF Tachograph but the certificates followed by its signature (replayed where the content has
// one); on a second-generation card then DF Tachograph_G2's in the same way (C101, C108, C109
// unsigned, 0501, 0525, 0520, Card_Download, then the rest but the files read only through
// secure messaging).
std::vector<TImageRecord> ImageOfCard(const TCardContent& content, const TCardSigner& signer);

} // namespace tachosim
