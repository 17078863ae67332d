// Hashing, validity and case-blind comparison of tracked names.
#include "tracking/names.h"

#include <unicode/uchar.h>

// Hashes, checks and compares tracked names; NameHash folds a-z by hand, while the comparisons
// fold through UpcaseNameChar, which handles ASCII itself and passes other code units to ICU's
// u_toupper.
ULONG NameHash(PCUNICODE_STRING name)
{
    ULONG hash = 0;
    ULONG multiplier = 31415;
    const ULONG characters = name->Length / sizeof(WCHAR);

    for (ULONG i = 0; i < characters; i++) {
        ULONG c = name->Buffer[i];
        if (c == 0) {
            break;
        }
        if (c >= u'a' && c <= u'z') {
            c -= 32;
        }
        // A one-character name "a" or "A" hashes to (31415*0 + 65) % 2047 = 65.
        hash = (multiplier * hash + c) % TrackedBucketCount;
        // The first step computes 31415*27183 = 853,953,945, which fits in 32 bits; after that the
        // multiplier stays below 2046 and the hash below 2047, so no product overflows.
        multiplier = (multiplier * 27183) % (TrackedBucketCount - 1);
    }
    return hash;
}

BOOLEAN ValidTrackedName(PCUNICODE_STRING name)
{
    if (name == nullptr || name->Buffer == nullptr) {
        return FALSE;
    }
    if (name->Length > name->MaximumLength || (name->Length & 1) != 0 || name->Length < sizeof(WCHAR)) {
        return FALSE;
    }
    const WCHAR first = name->Buffer[0];
    if (first == 0) {
        return FALSE;
    }
    if (first == u'\\') {
        return TRUE;
    }
    // A drive-form name needs a colon as its second character, so "C:" passes and "C" alone fails.
    if (name->Length < 2 * sizeof(WCHAR) || name->Buffer[1] != u':') {
        return FALSE;
    }
    const WCHAR drive = UpcaseNameChar(first);
    return (drive >= u'A' && drive <= u'Z') || drive == u'?';
}

BOOLEAN NameIsDirectoryPrefix(PCUNICODE_STRING name)
{
    if (name->Length < sizeof(WCHAR)) {
        return FALSE;
    }
    const WCHAR last = name->Buffer[name->Length / sizeof(WCHAR) - 1];
    return last == u'\\' || last == u'/';
}

WCHAR UpcaseNameChar(WCHAR c)
{
    if (c < 0x80) {
        return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 32) : c;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
        return c;  // half of a surrogate pair: no case of its own
    }
    const UChar32 upper = u_toupper(static_cast<UChar32>(c));
    // An upper-case mapping outside the 16-bit range leaves the code unit unchanged.
    return upper <= 0xFFFF ? static_cast<WCHAR>(upper) : c;
}

BOOLEAN NamePrefixEqual(PCUNICODE_STRING a, PCUNICODE_STRING b, USHORT bytes)
{
    const ULONG characters = bytes / sizeof(WCHAR);
    for (ULONG i = 0; i < characters; i++) {
        const WCHAR x = a->Buffer[i];
        const WCHAR y = b->Buffer[i];
        if (x != y && UpcaseNameChar(x) != UpcaseNameChar(y)) {
            return FALSE;
        }
    }
    return TRUE;
}

BOOLEAN NamesEqual(PCUNICODE_STRING a, PCUNICODE_STRING b)
{
    // Lengths are compared first, so the prefix test never reads past the shorter buffer.
    return a->Length == b->Length && NamePrefixEqual(a, b, a->Length);
}
