// The files the card service asks of every card: EF ICC and EF IC, EF 0501 signed, the two
// certificates, EF Identification, Card_Download, Driving_Licence_Info and the activity files,
// all signed.
#pragma once

namespace tal::download {

inline constexpr const char* ServiceFileList =
    "-2;-5;1281;-49408;-49416;1312;1294;1313;1282;1283;1284;1285;1286;1288;1314";

} // namespace tal::download
