// Basic run-time helpers of the kernel layer.
#include <cstdio>
#include <cstdlib>

#include "km/ntdef.h"

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source)
{
    SIZE_T length = 0;
    if (source != nullptr) {
        while (source[length] != 0) {
            ++length;
        }
    }
    // Length counts bytes without the terminator and MaximumLength with it; a null source gives 0,
    // 0 and a null Buffer. Lengths beyond USHORT range are truncated.
    destination->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    destination->MaximumLength = static_cast<USHORT>(source != nullptr ? (length + 1) * sizeof(WCHAR) : 0);
    destination->Buffer = const_cast<PWSTR>(source);
}

void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4)
{
    // Prints the code and the four parameters to stderr, then aborts the process, so no caller
    // continues past a bug check.
    std::fprintf(stderr, "*** STOP: 0x%08X (0x%zX, 0x%zX, 0x%zX, 0x%zX)\n", code, static_cast<size_t>(p1),
                 static_cast<size_t>(p2), static_cast<size_t>(p3), static_cast<size_t>(p4));
    std::fflush(stderr);
    std::abort();
}
