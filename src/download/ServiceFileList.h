// The files the card service asks of every card, as a file-list string (see TListEF).
//
// The whole card, as the regulation's download procedure and real downloads hold it: EF ICC and
// EF IC, EF 0501 signed, the two certificates, EF Identification, Card_Download (a driver card's
// 050E, a workshop card's 0509, as read before the download updates it), Driving_Licence_Info or
// a workshop card's Calibration, the activity files with Current_Usage, all signed. C109, never
// in the first application, asks the second to keep its Link_Certificate even when it holds no
// certificate (a card's default, zeros), and Card_Download too is read in both applications.
//
// The original list gives the images older back offices know: Card_Download, Current_Usage,
// Calibration and an empty Link_Certificate left out.
#pragma once

#include <optional>
#include <string>

namespace tal::download {

enum class TFileSelection { fsWholeCard, fsOriginal };

inline constexpr const char* WholeCardFileList =
    "-2;-5;1281;-49408;-49416;1312;1294;1289;1313;1290;1282;1283;1284;1285;1286;1287;1288;1314;"
    "-49417";
inline constexpr const char* OriginalFileList =
    "-2;-5;1281;-49408;-49416;1312;1313;1282;1283;1284;1285;1286;1288;1314";

inline const char* FileListOf(TFileSelection selection) {
    return selection == TFileSelection::fsOriginal ? OriginalFileList : WholeCardFileList;
}

// "whole" or "original", as the settings name them; nothing for another word.
inline std::optional<TFileSelection> FileSelectionByName(const std::string& name) {
    if (name == "whole") {
        return TFileSelection::fsWholeCard;
    }
    if (name == "original") {
        return TFileSelection::fsOriginal;
    }
    return std::nullopt;
}

} // namespace tal::download
