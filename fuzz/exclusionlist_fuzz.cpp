// Fuzzes the exclusion-list loader: the input is written as a list file and loaded into a
// filter that has no driver handle, then the filter's name list is read back.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// The loader is internal to this source; compiling it here reaches it.
#include "../ifc/zynexclusionfilter.cpp"

namespace {

std::string g_listPath;  // the list file every run rewrites, made once per process

void RemoveList() { unlink(g_listPath.c_str()); }

const std::string& ListPath()
{
    if (g_listPath.empty()) {
        char name[] = "/tmp/zyn_fuzz_listXXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) {
            std::abort();
        }
        close(fd);
        g_listPath = name;
        std::atexit(RemoveList);
    }
    return g_listPath;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& path = ListPath();
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size))) {
        std::abort();
    }
    close(fd);

    std::u16string wide(path.begin(), path.end());
    // One table for the process (a table is large to build), emptied after every run.
    static zynifc::ExclusionTable* table = new zynifc::ExclusionTable;
    ZYN_EXCLUSION_FILTER filter{table, INVALID_HANDLE_VALUE};
    zynifc::LoadList(&filter, wide.c_str());

    // Every name is a piece of a line of the input, so the list fits twice the input's bytes
    // and a NUL for each name.
    std::vector<WCHAR> names(2 * size + 4);
    DWORD bytes = static_cast<DWORD>(names.size() * sizeof(WCHAR));
    if (!ZynFltGetNameList(&filter, names.data(), &bytes)) {
        std::abort();
    }
    ZynFltIsNameExcluded(&filter, u"c:\\data\\file.dat");
    for (const WCHAR* name = names.data(); *name != 0; name += std::char_traits<WCHAR>::length(name) + 1) {
        table->Remove(name);
    }
    if (table->Count() != 0) {
        std::abort();
    }
    return 0;
}
