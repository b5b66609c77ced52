#pragma once
// Paths of files as the system resolves them: canonical forms that no
// spelling can lead out of a folder's sight, the system's own folders, and
// paths that can lead only to a file of a disk.
#include <windows.h>

#include <string>

// Full, final and lower-case, without a trailing separator: no spelling of
// a path (prefixes, "..", short names, links, case) can lead it out of a
// folder's sight, nor make two paths of one file look like two files. Empty
// when the path cannot be resolved.
std::wstring CanonicalPath(const std::wstring& path);
// The path of a file or folder already opened (by openedPath), as its
// volume names it: what the handle leads to, whatever the path has been
// made to lead to since (junctions, symbolic links and substituted drives
// lead no further, short names are long). Before Vista, where the system
// cannot tell, the long form of openedPath; empty when it cannot be read.
std::wstring FinalPathOf(HANDLE object, const std::wstring& openedPath);
// The same, canonical as CanonicalPath gives it.
std::wstring CanonicalPathOf(HANDLE object, const std::wstring& openedPath);

// A drive letter and a backslash, or a UNC path.
bool IsAbsolutePath(const std::wstring& path);
// An absolute path that can lead only to a file of a disk: no device or
// namespace prefix (\\.\, \\?\), no device name (CON, NUL, COM1, LPT1 and
// the like, with or without an extension) in any folder, no alternate data
// stream (a ":" past the drive's), no control character.
bool IsOrdinaryFilePath(const std::wstring& path);
// Whether the path's file name ends as Windows names what it starts as a
// program: .exe, .com, .scr or .pif, in any case.
bool NamesAProgram(const std::wstring& path);
// Inside the Windows folder (system32 and SysWOW64 included) or a Program
// Files folder; canonicalPath as CanonicalPath gives it. A path through an
// administrative share (C$, ADMIN$) of any machine counts as the local
// folder it names.
bool IsInsideSystemFolder(const std::wstring& canonicalPath);
