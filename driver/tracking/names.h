// Names of the tracked-file database: hashing, validity and case-blind comparison.
//
// Names are counted UTF-16 strings (UNICODE_STRING) in drive form, C:\dir\file.ext, or rooted
// at a backslash. `?` in the drive position stands for an unknown drive and compares like any
// other character. The hash folds only the ASCII letters, while comparison folds every letter,
// so two names that differ only in the case of a non-ASCII letter are equal but may hash to
// different buckets: exact lookups then miss them, the directory-prefix scan does not.
#pragma once

#include "km/kernel.h"

// Buckets of both database tables (a prime, so that keys and hashes spread).
inline constexpr ULONG TrackedBucketCount = 2047;

// Hashes the characters of a name up to its end or its first NUL into 0..2046.
ULONG NameHash(PCUNICODE_STRING name);

// Answers whether a name is acceptable as a tracked name: drive form (letter or `?`, colon) or
// rooted at a backslash, even length within its maximum, first character not NUL.
BOOLEAN ValidTrackedName(PCUNICODE_STRING name);

// Answers whether the last character of a name is a backslash or a slash (a directory prefix).
BOOLEAN NameIsDirectoryPrefix(PCUNICODE_STRING name);

// Folds one UTF-16 code unit to upper case (every letter with a simple upper-case mapping).
WCHAR UpcaseNameChar(WCHAR c);

// Answers whether the first `bytes` bytes of two names are equal ignoring case; both names
// must hold at least that many bytes.
BOOLEAN NamePrefixEqual(PCUNICODE_STRING a, PCUNICODE_STRING b, USHORT bytes);

// Answers whether two names have the same length and are equal ignoring case.
BOOLEAN NamesEqual(PCUNICODE_STRING a, PCUNICODE_STRING b);
