// The PC/SC types, constants and result codes, from the platform's own headers: pcsc-lite's on
// Linux, the Windows SDK's winscard.h on Windows, where the generic names are the ANSI forms
// (the build defines no UNICODE): the program speaks single-byte reader names on both.
#pragma once

#ifdef _WIN32
#include <windows.h>
// windows.h first: the smart-card headers need its types.
#include <winscard.h>
#include <winsmcrd.h>
// pcsc-lite's name for "T=0 or T=1"; Windows names the same bits SCARD_PROTOCOL_Tx.
#ifndef SCARD_PROTOCOL_ANY
#define SCARD_PROTOCOL_ANY SCARD_PROTOCOL_Tx
#endif
#else
#include <PCSC/pcsclite.h>
#include <PCSC/reader.h>
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#endif
