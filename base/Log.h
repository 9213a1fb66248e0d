// Diagnostic log, the plug-in's temporary folder and product code, and the
// folder helpers used to clean that folder.
#pragma once

#include <windows.h>

#define QLMAIL_ACTION "QLMAIL_ACTION"
#define QLMAIL_FATAL "QLMAIL_FATAL"

// One line in mailmon.log: "[time][ pid  tid] TAG: message\n". Never fails.
void Log(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

// <temp>OruTemp or <temp>zim, without a trailing backslash; empty when the
// system temporary folder is unknown.
const wchar_t* GetModuleTempPath();
// "zim" or "oru", from envinfo.ini beside the host executable.
const wchar_t* GetProductCode();
// The folder of the captured mail files, <temp>OruTemp\MailMon (without a
// trailing backslash) whatever the product code: the one name that the
// sessions write to and that Init empties. Empty when the system temporary
// folder is unknown. Found once per process; the folder is not made here.
const wchar_t* GetMailFolder();

BOOL DeleteFolderTree(const wchar_t* path, BOOL recurse, BOOL keepFiles);
BOOL MakeFolderChain(const wchar_t* path);

// Opens the log once per process; the module's static initialisation calls it.
void OpenDiagnosticLog();
